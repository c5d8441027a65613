#pragma once
// What a VPN session is given and what it reports, in the engine's own
// terms; the admin service maps them from and to its app messages.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <variant>

#include "base/error.hpp"

namespace client {

using Ipv4Address = std::array<std::uint8_t, 4>;  // octets in dotted order
using Ipv6Address = std::array<std::uint8_t, 16>;

struct SocketAddressV4 {
  Ipv4Address ip{};
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

struct SocketAddressV6 {
  Ipv6Address ip{};
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;
  std::uint32_t scope_id = 0;
  friend bool operator==(const SocketAddressV6&, const SocketAddressV6&) = default;
};

// The relay server's UDP endpoint.
using SocketAddress = std::variant<SocketAddressV4, SocketAddressV6>;

// The session's status reports to the app.
enum class SessionReport {
  FirstPingSucceeded,
  PingFailed,
};

// Delivers one report; a report that cannot be delivered ends the session's
// status loop, which logs the error's debug form.
using ReportSender = std::function<std::expected<void, base::Error>(SessionReport)>;

}  // namespace client
