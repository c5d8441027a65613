#pragma once
// LAN-broadcast relay: limited broadcasts that local programs send are sent
// again from the adapter's address, so that they leave through the virtual
// LAN and reach the other members of the room.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/raw_socket.hpp"

namespace client {

// What the relay reads from one received IPv4 datagram that passes its checks.
struct RelayableBroadcast {
  platform::Ipv4Octets source;
  platform::Ipv4Octets destination;
  std::uint16_t source_port;
  std::uint16_t destination_port;
  std::uint8_t ttl;
  // The UDP header and data inside the received buffer.
  std::span<std::uint8_t> udp;
};

// The checks, in their order: at least 20 bytes, a UDP part that starts
// inside the datagram and holds at least 8 bytes, destination
// 255.255.255.255, TTL at least 2, a source other than `own_address`.
std::optional<RelayableBroadcast> parse_relayable_broadcast(std::span<std::uint8_t> datagram,
                                                            platform::Ipv4Octets own_address);

// RFC 768 checksum of `udp` for the given pseudo-header, its checksum field
// counted as zero; the UDP length is the length of `udp`.
std::uint16_t udp_checksum(std::span<const std::uint8_t> udp, platform::Ipv4Octets source,
                           platform::Ipv4Octets destination);

// Writes udp_checksum() into bytes 6 and 7 of `udp` (at least 8 bytes).
void rewrite_udp_checksum(std::span<std::uint8_t> udp, platform::Ipv4Octets source, platform::Ipv4Octets destination);

// One task per VPN session; runs until the session stops it. A set-up
// failure is logged and ends the task.
boost::asio::awaitable<void> relay_broadcast_packets(platform::Ipv4Octets ip_address);

}  // namespace client
