#pragma once
// The datagram side of a session's data path: a connected socket that
// sends and receives whole datagrams, tried without blocking and waited for
// only when it would block. The session's UDP socket is one; tests put an
// in-memory wire in its place.

#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace shared {

// One datagram taken from a transport.
struct ReceivedDatagram {
  std::span<std::uint8_t> buffer;  // set by the caller
  // The datagram's whole length: larger than the buffer when it did not fit
  // (then only the beginning is in the buffer).
  std::size_t length = 0;
  sockaddr_storage from{};
  socklen_t from_length = 0;

  bool truncated() const { return length > buffer.size(); }
  std::span<std::uint8_t> bytes() const { return buffer.first(truncated() ? buffer.size() : length); }
};

// "a.b.c.d:port", "[v6]:port", or "unknown address".
std::string address_text(const sockaddr_storage& address);

// Tested on every try: a plain comparison, not the categories' equivalence.
inline bool would_block(const boost::system::error_code& ec) {
  return (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) && ec.category() == boost::system::system_category();
}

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
class UdpTransport {
 public:
  static constexpr std::size_t kMaxBatch = 64;

  explicit UdpTransport(boost::asio::ip::udp::socket& socket) : socket_(&socket) {}

  std::size_t try_send(std::span<const std::uint8_t> datagram, boost::system::error_code& ec);
  std::size_t try_send_many(std::span<const std::span<const std::uint8_t>> datagrams,
                            boost::system::error_code& ec);
  std::size_t try_receive_many(std::span<ReceivedDatagram> slots, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> wait_writable();
  boost::asio::awaitable<boost::system::error_code> wait_readable();

 private:
  boost::asio::ip::udp::socket* socket_;
};

static_assert(DatagramTransport<UdpTransport>);

}  // namespace shared
