#pragma once
// The datagram side of a session's data path: a connected socket that
// sends and receives whole datagrams, tried without blocking and waited for
// only when it would block. The session's UDP socket is one; tests put an
// in-memory wire in its place.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/datagram_socket.hpp"

namespace shared {

// One datagram taken from a transport, or a run of datagrams of one size
// from one sender that the system handed over together (UDP GRO).
using ReceivedDatagram = platform::datagram::Received;

// Calls `f` with each datagram of `slot` that is whole and at most
// `max_size` bytes long; the others are dropped.
template <typename F>
void for_each_datagram(const ReceivedDatagram& slot, std::size_t max_size, F&& f) {
  if (slot.truncated()) return;
  const auto bytes = slot.bytes();
  if (slot.segment_size == 0) {
    if (bytes.size() <= max_size) f(bytes);
    return;
  }
  if (slot.segment_size > max_size) return;
  for (std::size_t at = 0; at < bytes.size(); at += slot.segment_size)
    f(bytes.subspan(at, std::min(slot.segment_size, bytes.size() - at)));
}

// "a.b.c.d:port", "[v6]:port", or "unknown address".
std::string address_text(const sockaddr_storage& address);

// Tested on every try: a plain comparison, not the categories' equivalence.
inline bool would_block(const boost::system::error_code& ec) {
  return (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) && ec.category() == boost::system::system_category();
}

// A host errno value as the transports report it.
inline boost::system::error_code errno_code(int err) { return {err, boost::system::system_category()}; }

// The operations of a transport. The try_ calls never block: would_block
// (see above) when nothing can be done now, after which the matching wait
// completes once it may succeed. A wait fails (operation_aborted when the
// task is stopped) only when the transport can no longer be used.
//
// try_send_many sends a prefix of `datagrams` and returns its length; on an
// error nothing of the call was sent and the count is 0. try_receive_many
// fills a prefix of `slots` the same way.
template <typename T>
concept DatagramTransport = requires(T& t, std::span<const std::uint8_t> datagram,
                                     std::span<const std::span<const std::uint8_t>> datagrams,
                                     std::span<ReceivedDatagram> slots, boost::system::error_code& ec) {
  { t.try_send(datagram, ec) } -> std::same_as<std::size_t>;
  { t.try_send_many(datagrams, ec) } -> std::same_as<std::size_t>;
  { t.try_receive_many(slots, ec) } -> std::same_as<std::size_t>;
  { t.wait_writable() } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
  { t.wait_readable() } -> std::same_as<boost::asio::awaitable<boost::system::error_code>>;
};

// The session's connected UDP socket as a transport, batched with
// sendmmsg / recvmmsg. Does not own the socket and never changes its mode.
//
// With segmentation on, a run of datagrams of one size that lie one after
// the other in memory (the last may be shorter) goes out as one send that
// the system cuts (UDP GSO): the wire carries the same datagrams. With
// coalescing on (UDP GRO, set on the socket by enable_coalescing), one
// receive may give such a run; receive buffers must then hold 64 KiB.
class UdpTransport {
 public:
  static constexpr std::size_t kMaxBatch = 64;
  // What the system accepts in one segmented send.
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSegmentedBytes = 65000;
  // Room for the largest run the system hands over at once.
  static constexpr std::size_t kCoalescedBufferSize = 65536;

  explicit UdpTransport(boost::asio::ip::udp::socket& socket, bool segmentation = false);

  // Asks the system for coalesced receives; false when it refuses.
  static bool enable_coalescing(boost::asio::ip::udp::socket& socket);
  // What the session's socket may queue each way: a burst the relay sends
  // at full rate must wait in the receive queue, not be dropped at it.
  static constexpr int kSocketBufferBytes = 4 << 20;
  // Raises both queues to `bytes`, past the system's usual limit where the
  // process may (an administrator); the size the receive queue got.
  static int enlarge_buffers(boost::asio::ip::udp::socket& socket, int bytes = kSocketBufferBytes);

  std::size_t try_send(std::span<const std::uint8_t> datagram, boost::system::error_code& ec);
  std::size_t try_send_many(std::span<const std::span<const std::uint8_t>> datagrams, boost::system::error_code& ec);
  std::size_t try_receive_many(std::span<ReceivedDatagram> slots, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> wait_writable();
  boost::asio::awaitable<boost::system::error_code> wait_readable();

 private:
  boost::asio::ip::udp::socket* socket_;
  bool segmentation_;
  // The largest datagram sent in a run: what fits the path's MTU.
  std::size_t max_segment_;
};

static_assert(DatagramTransport<UdpTransport>);

}  // namespace shared
