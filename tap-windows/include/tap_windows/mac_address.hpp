/*
 * Holds a six-byte Ethernet address that prints as colon-separated upper-case hex pairs and
 * compares bytewise, with an fmt formatter so the address can be passed straight to fmt::format.
 */
#pragma once
// An adapter's Ethernet address.

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tap_windows {

struct MacAddress {
  // In transmission order.
  std::array<std::uint8_t, 6> bytes{};

  // "00:FF:3A:12:34:56"
  std::string to_string() const {
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                       bytes[5]);
  }

  friend bool operator==(const MacAddress&, const MacAddress&) = default;
};

}  // namespace tap_windows

// Formats the to_string text through the std::string formatter, so width and fill specs apply to
// the whole address.
template <>
struct fmt::formatter<tap_windows::MacAddress> : fmt::formatter<std::string> {
  auto format(const tap_windows::MacAddress& mac, format_context& ctx) const {
    return fmt::formatter<std::string>::format(mac.to_string(), ctx);
  }
};
