#pragma once
// Raw IPv4 sockets (Winsock SOCK_RAW over AF_INET), as the LAN-broadcast relay
// uses them: the socket receives whole IPv4 datagrams, header included, and
// sends a protocol payload to which the system adds the IPv4 header.
//
// Errors carry the Winsock code (WSAEADDRNOTAVAIL, WSAEWOULDBLOCK,
// WSAEMSGSIZE, ...), so callers test the same numbers they would on Windows.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "base/unique_fd.hpp"
#include "platform/io_error.hpp"

namespace platform {

// Four octets in network order: 127.0.0.1 is {127, 0, 0, 1}.
using Ipv4Octets = std::array<std::uint8_t, 4>;

inline constexpr Ipv4Octets kIpv4Loopback{127, 0, 0, 1};
inline constexpr Ipv4Octets kIpv4Any{0, 0, 0, 0};
inline constexpr Ipv4Octets kIpv4Broadcast{255, 255, 255, 255};

inline constexpr int IPPROTO_UDP_NUMBER = 17;

class RawSocket {
 public:
  // socket(AF_INET, SOCK_RAW, protocol).
  static std::expected<RawSocket, IoError> create(int protocol);

  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket();

  // bind(). WSAEADDRNOTAVAIL while no interface holds the address.
  //
  // Bound to 127.0.0.1 the socket receives the datagrams of the protocol
  // that programs of this machine send, limited broadcasts to
  // 255.255.255.255 included, and never one that arrived from an adapter or
  // from another host.
  std::expected<void, IoError> bind(Ipv4Octets address, std::uint16_t port);

  // setsockopt(SOL_SOCKET, SO_BROADCAST) with a 4-byte integer.
  std::expected<void, IoError> set_broadcast(bool on);

  // ioctlsocket(FIONBIO).
  std::expected<void, IoError> set_nonblocking(bool on);

  // recv() of one datagram. WSAEWOULDBLOCK when none is queued on a
  // non-blocking socket; WSAEMSGSIZE when the datagram is larger than `buffer`
  // (it is consumed all the same).
  std::expected<std::size_t, IoError> recv(std::span<std::uint8_t> buffer);

  // sendto() the payload to `address`; the port is given for symmetry with
  // the Winsock call and does not reach the wire on a raw socket.
  std::expected<std::size_t, IoError> send_to(std::span<const std::uint8_t> payload, Ipv4Octets address,
                                              std::uint16_t port);

  // Registers the socket with the async runtime. Only then may the waits
  // below be used.
  std::expected<void, IoError> attach(const boost::asio::any_io_executor& executor);

  // Suspends until the socket is readable / writable; an error when the wait
  // was cancelled (the task stopped) or failed.
  boost::asio::awaitable<std::expected<void, IoError>> wait_readable();
  boost::asio::awaitable<std::expected<void, IoError>> wait_writable();

  int native_handle() const { return fd_; }

 private:
  explicit RawSocket(base::UniqueFd fd) : fd_(fd.get()), owned_(std::move(fd)) {}
  void close() noexcept;

  int fd_ = -1;
  base::UniqueFd owned_;  // until the runtime's descriptor takes fd_ over
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;
};

}  // namespace platform
