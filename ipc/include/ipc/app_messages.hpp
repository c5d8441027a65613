#pragma once
// The messages between the desktop app and the admin service, their byte
// encoding, and the operations that send or decode one of them.
//
// A payload is exactly one enum value in the compact codec: the variant
// index as a 32-bit varint, then the fields in declaration order. A sending
// end inside a message travels in the message's list of attached ends; the
// payload holds its index in that list.

#include <array>
#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "ipc/channel.hpp"
#include "shared/session_cipher.hpp"
#include "tap_windows/mac_address.hpp"

namespace ipc {

using Ipv4Address = std::array<std::uint8_t, 4>;  // octets in dotted order
using Ipv6Address = std::array<std::uint8_t, 16>;

struct SocketAddressV4 {
  Ipv4Address ip{};
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

// Flow label and scope id do not travel: they are 0 after decoding.
struct SocketAddressV6 {
  Ipv6Address ip{};
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;
  std::uint32_t scope_id = 0;
  friend bool operator==(const SocketAddressV6&, const SocketAddressV6&) = default;
};

// Wire variant 0 is IPv4, 1 is IPv6.
using SocketAddress = std::variant<SocketAddressV4, SocketAddressV6>;

struct VpnParameters {
  SocketAddress server_address;  // the relay server's UDP endpoint
  Ipv4Address ip_address{};      // given to the TAP adapter
  Ipv4Address ip_mask{};
  shared::SessionCipher session_cipher{};
  std::uint32_t speed_limit_bits_per_second = 0;

  friend bool operator==(const VpnParameters&, const VpnParameters&) = default;
};

// App to service.
struct ToServiceMessages {
  struct CreateOrOpenTap {
    // When set, the service answers with TapMacAddress.
    bool reply_with_mac_address = false;
    friend bool operator==(const CreateOrOpenTap&, const CreateOrOpenTap&) = default;
  };
  struct StartVpn {
    VpnParameters parameters;
    friend bool operator==(const StartVpn&, const StartVpn&) = default;
  };
  struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
  };

  // Alternatives in variant-index order.
  std::variant<CreateOrOpenTap, StartVpn, Shutdown> value;

  friend bool operator==(const ToServiceMessages&, const ToServiceMessages&) = default;
};

// Service to app.
struct ToAppMessages {
  // The service's first message: the sending end of its ToServiceMessages
  // channel.
  struct SetToServiceSender {
    Sender sender;
  };
  struct TapMacAddress {
    tap_windows::MacAddress mac_address;
  };
  struct StatusReportFirsPingSucceed {};
  struct StatusReportVpnPingFailed {};

  // Alternatives in variant-index order.
  std::variant<SetToServiceSender, TapMacAddress, StatusReportFirsPingSucceed, StatusReportVpnPingFailed> value;
};

// The payload of one ToServiceMessages value (no ends are attached).
std::vector<std::uint8_t> encode_to_service_message(const ToServiceMessages& message);

// One ToAppMessages value as a message. The sending end of SetToServiceSender
// is detached from every copy of it and becomes attached end 0; an end that
// was detached already cannot be encoded.
std::expected<Message, SerializationError> encode_to_app_message(ToAppMessages message);

// App side: sends on the sending end received in SetToServiceSender.
std::expected<void, ChannelError> send_to_service(const Sender& to_service, const ToServiceMessages& message);

// Service side: sends on the end connected to the app's one-shot server. The
// message is consumed; for SetToServiceSender the carried end is handed over
// and this process keeps no handle of it, whether or not the send succeeds.
std::expected<void, ChannelError> send_to_app(const Sender& to_app, ToAppMessages message);

// Service side. Attached ends are closed: no variant uses one.
std::expected<ToServiceMessages, SerializationError> decode_to_service_message(Message message);

// App side. For SetToServiceSender the attached end that the index names
// becomes the sending end; every other attached end is closed.
std::expected<ToAppMessages, SerializationError> decode_to_app_message(Message message);

}  // namespace ipc
