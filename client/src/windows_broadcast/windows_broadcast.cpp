/*
 * Decides which raw IPv4 datagrams are limited broadcasts worth relaying, recomputes UDP checksums
 * for a new source, and sets up the relay coroutine. parse_relayable_broadcast returns a view into
 * the caller's buffer rather than a copy, so that buffer must outlive the result, and
 * rewrite_udp_checksum edits bytes 6 and 7 of such a view in place. relay_broadcast_packets opens
 * a raw UDP receive socket bound to loopback and a raw broadcast send socket bound to the adapter
 * address, then hands both to relay::relay_loop. Setup errors are logged and end the task quietly,
 * but a failure to attach either socket to the executor panics.
 */
#include "client/windows_broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "client/client_error.hpp"
#include "platform/win32_error_codes.hpp"
#include "relay_loop.hpp"

namespace client {

namespace {

// Big-endian 16-bit read from bytes at and at + 1, for example {0x14, 0xE9} gives 5353; the caller
// keeps at + 1 inside the span.
std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Copies the four address bytes at offsets at to at + 3, as the IPv4 header stores them.
platform::Ipv4Octets octets_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return {bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
}

// Wraps octets so the formatter below prints them dotted, for example {198, 18, 5, 1} as
// 198.18.5.1.
struct Dotted {
  platform::Ipv4Octets octets;
};

using relay::is_code;

// Goes through ClientError::io so the logged text matches how client errors are displayed
// elsewhere; callers return right after it.
void log_setup_failure(const platform::IoError& error) {
  base::log::error("client",
                   "Failed to relay broadcast packets, some LAN discovery problems may not work correctly: {}",
                   ClientError::io(error).display());
}

// Sleeps on the task's executor; false when the task was stopped meanwhile.
boost::asio::awaitable<bool> pause(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  // as_tuple hands the wait's error back as a value instead of throwing, so a stopped task ends
  // the wait with a nonzero code and pause returns false.
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace

}  // namespace client

// Inherits the string_view formatter only for its format-spec parsing; format ignores any spec and
// writes the four octets.
template <>
struct fmt::formatter<client::Dotted> : fmt::formatter<std::string_view> {
  auto format(const client::Dotted& a, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}.{}.{}.{}", a.octets[0], a.octets[1], a.octets[2], a.octets[3]);
  }
};

namespace client {

std::optional<RelayableBroadcast> parse_relayable_broadcast(std::span<std::uint8_t> datagram,
                                                            platform::Ipv4Octets own_address) {
  const std::size_t n = datagram.size();
  if (n < 20) return std::nullopt;
  // IHL is the low nibble of byte 0 counted in 4-byte words, so IHL 5 gives 20 and IHL 15 gives
  // 60.
  const std::size_t header_length = 4u * (datagram[0] & 0x0Fu);
  // An IHL below 5 is not trusted to move the UDP part earlier than byte 20, so IHL 3 still starts
  // UDP at 20.
  const std::size_t udp_start = std::max<std::size_t>(20, header_length);
  if (udp_start >= n) return std::nullopt;
  // Signed, so a total length below the header length goes negative and is clamped to 0 below;
  // total 16 with header 20 gives -4, then 0, then a drop at the 8-byte check.
  const long declared = static_cast<long>(be16(datagram, 2)) - static_cast<long>(header_length);
  // The UDP length is the smaller of what the header declares and what was received: total 1000 on
  // a 33-byte datagram gives min(980, 13) = 13.
  const std::size_t udp_length = std::min(declared > 0 ? static_cast<std::size_t>(declared) : 0u, n - udp_start);
  if (udp_length < 8) return std::nullopt;
  const auto destination = octets_at(datagram, 16);
  if (destination != platform::kIpv4Broadcast) return std::nullopt;
  const std::uint8_t ttl = datagram[8];
  // TTL 0 or 1 is dropped and 2 or more passes; the TTL is kept in the result.
  if (ttl < 2) return std::nullopt;
  const auto source = octets_at(datagram, 12);
  // Datagrams already carrying the adapter's own source address are not relayed.
  if (source == own_address) return std::nullopt;
  // A view into datagram, so rewriting its checksum changes the caller's buffer.
  const auto udp = datagram.subspan(udp_start, udp_length);
  return RelayableBroadcast{source, destination, be16(udp, 0), be16(udp, 2), ttl, udp};
}

// Covers the pseudo-header (source, destination, protocol 17, length) and the UDP bytes. The
// length is the span size, not the UDP length field, so a cut datagram is summed over the bytes
// actually held.
std::uint16_t udp_checksum(std::span<const std::uint8_t> udp, platform::Ipv4Octets source,
                           platform::Ipv4Octets destination) {
  std::uint32_t sum = 0;
  sum += static_cast<std::uint32_t>((source[0] << 8) | source[1]);
  sum += static_cast<std::uint32_t>((source[2] << 8) | source[3]);
  sum += static_cast<std::uint32_t>((destination[0] << 8) | destination[1]);
  sum += static_cast<std::uint32_t>((destination[2] << 8) | destination[3]);
  sum += 17;
  sum += static_cast<std::uint32_t>(udp.size() & 0xFFFFu);
  for (std::size_t i = 0; i + 1 < udp.size(); i += 2) {
    // Skips bytes 6 and 7, so whatever checksum is already stored has no effect on the result.
    if (i == 6) continue;  // the checksum field counts as zero
    sum += static_cast<std::uint32_t>((udp[i] << 8) | udp[i + 1]);
  }
  // An odd trailing byte is summed as the high half of a word whose low half is zero.
  if (udp.size() % 2 != 0) sum += static_cast<std::uint32_t>(udp.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFFu);
}

// udp needs at least 8 bytes; the checksum goes in big-endian, high byte at 6.
void rewrite_udp_checksum(std::span<std::uint8_t> udp, platform::Ipv4Octets source, platform::Ipv4Octets destination) {
  const std::uint16_t checksum = udp_checksum(udp, source, destination);
  udp[6] = static_cast<std::uint8_t>(checksum >> 8);
  udp[7] = static_cast<std::uint8_t>(checksum & 0xFFu);
}

namespace relay {

void trace_relay(const RelayableBroadcast& packet) {
  base::log::trace("client::windows_broadcast", "Relay broadcast packet from {}:{} to {}:{} with TTL {}",
                   Dotted{packet.source}, packet.source_port, Dotted{packet.destination}, packet.destination_port,
                   packet.ttl);
}

}  // namespace relay

boost::asio::awaitable<void> relay_broadcast_packets(platform::Ipv4Octets ip_address) {
  const auto executor = co_await boost::asio::this_coro::executor;

  // Bound to loopback port 0 so it takes in datagrams sent from local programs.
  auto receiver = platform::RawSocket::create(platform::IPPROTO_UDP_NUMBER);
  if (!receiver) co_return log_setup_failure(receiver.error());
  if (auto r = receiver->bind(platform::kIpv4Loopback, 0); !r) co_return log_setup_failure(r.error());
  if (auto r = receiver->set_nonblocking(true); !r) co_return log_setup_failure(r.error());
  // An attach failure panics instead of logging, unlike the socket calls above it.
  if (auto r = receiver->attach(executor); !r)
    base::panicf("Failed to register the broadcast receive socket: {}", r.error().display());

  auto sender = platform::RawSocket::create(platform::IPPROTO_UDP_NUMBER);
  if (!sender) co_return log_setup_failure(sender.error());
  if (auto r = sender->set_broadcast(true); !r) co_return log_setup_failure(r.error());
  if (auto r = sender->set_nonblocking(true); !r) co_return log_setup_failure(r.error());
  // A bind that fails with WSAEADDRNOTAVAIL is retried once a second, ending quietly if the task
  // is stopped; any other bind error ends setup.
  for (;;) {
    auto bound = sender->bind(ip_address, 0);
    if (bound) break;
    if (!is_code(bound.error(), platform::WSAEADDRNOTAVAIL)) co_return log_setup_failure(bound.error());
    // The adapter does not hold its address yet.
    if (!co_await pause(std::chrono::seconds(1))) co_return;
  }
  if (auto r = sender->attach(executor); !r)
    base::panicf("Failed to register the broadcast send socket: {}", r.error().display());

  // Both sockets stay alive in this frame for as long as the loop runs and are passed by
  // reference.
  co_await relay::relay_loop(*receiver, *sender, ip_address);
}

}  // namespace client
