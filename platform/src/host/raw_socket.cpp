#include "platform/raw_socket.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

sockaddr_in to_sockaddr(Ipv4Octets address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, address.data(), 4);
  return sa;
}

// A raw socket bound to 127.0.0.1 on Windows sees what local programs send,
// limited broadcasts included. Here the socket is bound to the any-address
// and a kernel filter keeps exactly those datagrams: the looped-back copies
// of this machine's own broadcasts (packet type "loopback", whatever
// interface they left by) and everything on the loopback interface, which
// only ever carries local traffic. Broadcasts that came in from an adapter
// or another host have the packet type "broadcast" on that interface and
// are never queued, so they cost no wake-up either.
std::expected<void, IoError> attach_local_only_filter(int fd) {
  const unsigned loopback_index = if_nametoindex("lo");
  if (loopback_index == 0) return std::unexpected(IoError::last_errno());
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_LOOPBACK, 2, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, loopback_index, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    return std::unexpected(IoError::last_errno());
  // Whatever was queued before the filter was in place is dropped.
  std::uint8_t scratch[1];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
  }
  return {};
}

}  // namespace

std::expected<RawSocket, IoError> RawSocket::create(int protocol) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!fd) return std::unexpected(IoError::last_errno());
  return RawSocket(std::move(fd));
}

RawSocket::RawSocket(RawSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::move(other.owned_)), descriptor_(std::move(other.descriptor_)) {
  other.descriptor_.reset();
}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::move(other.owned_);
    descriptor_ = std::move(other.descriptor_);
    other.descriptor_.reset();
  }
  return *this;
}

RawSocket::~RawSocket() { close(); }

void RawSocket::close() noexcept {
  if (descriptor_) {
    boost::system::error_code ignored;
    descriptor_->close(ignored);  // owns fd_ once attached
    descriptor_.reset();
  }
  owned_.reset();
  fd_ = -1;
}

std::expected<void, IoError> RawSocket::bind(Ipv4Octets address, std::uint16_t port) {
  if (address == kIpv4Loopback) {
    if (auto filtered = attach_local_only_filter(fd_); !filtered) return filtered;
    address = kIpv4Any;
  }
  const sockaddr_in sa = to_sockaddr(address, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return std::unexpected(IoError::last_errno());
  return {};
}

std::expected<void, IoError> RawSocket::set_broadcast(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0)
    return std::unexpected(IoError::last_errno());
  return {};
}

std::expected<void, IoError> RawSocket::set_nonblocking(bool on) {
  int value = on ? 1 : 0;
  if (::ioctl(fd_, FIONBIO, &value) != 0) return std::unexpected(IoError::last_errno());
  return {};
}

std::expected<std::size_t, IoError> RawSocket::recv(std::span<std::uint8_t> buffer) {
  // MSG_TRUNC reports the datagram's real size, so an oversized one fails as
  // it does on Windows instead of arriving cut.
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
  if (n < 0) return std::unexpected(IoError::last_errno());
  if (static_cast<std::size_t>(n) > buffer.size()) return std::unexpected(IoError::from_errno(EMSGSIZE));
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, IoError> RawSocket::send_to(std::span<const std::uint8_t> payload, Ipv4Octets address,
                                                       std::uint16_t port) {
  const sockaddr_in sa = to_sockaddr(address, port);
  const ssize_t n = ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return std::unexpected(IoError::last_errno());
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> RawSocket::attach(const boost::asio::any_io_executor& executor) {
  if (descriptor_) return std::unexpected(IoError::from_errno(EINVAL));
  boost::asio::posix::stream_descriptor descriptor(executor);
  boost::system::error_code ec;
  descriptor.assign(fd_, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  (void)owned_.release();
  descriptor_.emplace(std::move(descriptor));
  return {};
}

boost::asio::awaitable<std::expected<void, IoError>> RawSocket::wait_readable() {
  if (!descriptor_) co_return std::unexpected(IoError::from_errno(EBADF));
  auto [ec] = co_await descriptor_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  co_return std::expected<void, IoError>();
}

boost::asio::awaitable<std::expected<void, IoError>> RawSocket::wait_writable() {
  if (!descriptor_) co_return std::unexpected(IoError::from_errno(EBADF));
  auto [ec] = co_await descriptor_->async_wait(boost::asio::posix::descriptor_base::wait_write,
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
  co_return std::expected<void, IoError>();
}

}  // namespace platform
