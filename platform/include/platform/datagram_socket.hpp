#pragma once
// Batched datagram I/O on a UDP socket the caller owns: many datagrams per
// system call, each with its own address and, for a run of datagrams of one
// size, the segment size the system cuts or coalesced them by (UDP GSO /
// GRO). The caller keeps the buffers and the message descriptions; nothing
// here allocates. A failure is the IoError of the host's errno value
// (host_errno() gives it); every call is retried when interrupted.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/io_error.hpp"

namespace platform::datagram {

// The most messages one call takes; the rest of a longer span is left.
inline constexpr std::size_t kMaxBatch = 64;

enum class Wait {
  // EAGAIN when nothing can be done now.
  no,
  // A send blocks until every message went; a receive blocks for the first
  // datagram only and takes whatever else is queued then.
  yes,
};

// One message to send.
struct Outgoing {
  std::span<const std::uint8_t> bytes;
  // Non-zero: `bytes` go as datagrams of this size, the last possibly
  // shorter, cut by the system.
  std::uint16_t segment_size = 0;
  // A sockaddr_in / sockaddr_in6 / sockaddr_storage; none on a connected socket.
  const void* to = nullptr;
  socklen_t to_length = 0;
  // Set by send_batch for each message that went: how many bytes.
  std::size_t sent = 0;
};

// One datagram received, or a run of datagrams of one size from one sender
// that the system handed over together.
struct Received {
  std::span<std::uint8_t> buffer;  // set by the caller
  // The whole length: larger than the buffer when it did not fit (then only
  // the beginning is in the buffer).
  std::size_t length = 0;
  // Non-zero for a run: each datagram has this size, the last may be shorter.
  std::size_t segment_size = 0;
  sockaddr_storage from{};
  socklen_t from_length = 0;

  bool truncated() const { return length > buffer.size(); }
  std::span<std::uint8_t> bytes() const { return buffer.first(truncated() ? buffer.size() : length); }
};

// Sends one datagram (to `to` when given): how many bytes went.
std::expected<std::size_t, IoError> send(int socket, std::span<const std::uint8_t> datagram, Wait wait,
                                         const void* to = nullptr, socklen_t to_length = 0);

// Sends a prefix of `messages` (at most kMaxBatch) in one call: how many
// messages went, each with its `sent` set. On an error none went.
std::expected<std::size_t, IoError> send_batch(int socket, std::span<Outgoing> messages, Wait wait);

// Fills a prefix of `slots` (at most kMaxBatch) in one call: how many.
std::expected<std::size_t, IoError> receive_batch(int socket, std::span<Received> slots, Wait wait);

// Asks for coalesced receives (UDP GRO).
std::expected<void, IoError> enable_coalescing(int socket);

// Raises both queues to `bytes`, past the system's limit where the process
// may (an administrator), to what the limit allows otherwise: the size the
// receive queue got, as the system reports it.
std::expected<int, IoError> enlarge_buffers(int socket, int bytes);

// The path's MTU as the system knows it (the socket is connected).
std::expected<int, IoError> path_mtu(int socket, bool v6);

}  // namespace platform::datagram
