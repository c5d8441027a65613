#pragma once
// The relay loop over its two sockets, so that tests can run it on
// in-memory sockets: the receive socket gives whole IPv4 datagrams, the send
// socket takes a UDP part for 255.255.255.255.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "base/log.hpp"
#include "client/windows_broadcast.hpp"
#include "lib/yield_turn.hpp"
#include "platform/io_error.hpp"
#include "platform/raw_socket.hpp"
#include "platform/win32_error_codes.hpp"
#include "shared/log_limit.hpp"

namespace client::relay {

// What the loop uses of a raw socket (platform::RawSocket's calls).
template <typename T>
concept DatagramSocket = requires(T& t, std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                                  platform::Ipv4Octets to, std::uint16_t port) {
  { t.recv(in) } -> std::same_as<std::expected<std::size_t, platform::IoError>>;
  { t.send_to(out, to, port) } -> std::same_as<std::expected<std::size_t, platform::IoError>>;
  { t.wait_readable() } -> std::same_as<boost::asio::awaitable<std::expected<void, platform::IoError>>>;
  { t.wait_writable() } -> std::same_as<boost::asio::awaitable<std::expected<void, platform::IoError>>>;
};

inline constexpr std::size_t kBufferSize = 4096;
// Datagrams relayed before the loop lets the other tasks of its thread (and
// an abort) in, when the receive socket never runs dry.
inline constexpr std::size_t kDatagramsPerTurn = 64;

// "Relay broadcast packet from ..." at trace level.
void trace_relay(const RelayableBroadcast& packet);

inline bool is_code(const platform::IoError& error, std::int32_t code) { return error.raw_os_error() == code; }

// Runs until stopped.
template <DatagramSocket Receiver, DatagramSocket Sender>
boost::asio::awaitable<void> relay_loop(Receiver& receiver, Sender& sender, platform::Ipv4Octets own_address) {
  std::array<std::uint8_t, kBufferSize> buffer{};
  shared::LogLimiter send_failures;
  std::size_t unbroken = 0;
  for (;;) {
    if (unbroken == kDatagramsPerTurn) {
      unbroken = 0;
      if (co_await yield_turn()) co_return;
    }
    auto received = receiver.recv(buffer);
    if (!received) {
      unbroken = 0;
      if (is_code(received.error(), platform::WSAEWOULDBLOCK)) {
        if (!co_await receiver.wait_readable()) co_return;  // stopped
      }
      continue;
    }
    ++unbroken;
    auto packet = parse_relayable_broadcast(std::span(buffer).first(*received), own_address);
    if (!packet) continue;
    if (base::log::level_passes(base::log::Level::Trace)) trace_relay(*packet);
    rewrite_udp_checksum(packet->udp, own_address, platform::kIpv4Broadcast);

    for (;;) {
      auto sent = sender.send_to(packet->udp, platform::kIpv4Broadcast, packet->destination_port);
      if (sent) break;
      if (is_code(sent.error(), platform::WSAEWOULDBLOCK)) {
        if (!co_await sender.wait_writable()) co_return;  // stopped
        continue;
      }
      send_failures.error("client::windows_broadcast", "Failed to relay broadcast packet: {}", sent.error().display());
      break;
    }
  }
}

}  // namespace client::relay
