#include "shared/tunnel_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "platform/io_error.hpp"

namespace shared {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// Opens `datagram` unless its nonce is in `accepted` (when given).
std::optional<ToClientMessages> open_received(std::span<std::uint8_t> datagram, const sockaddr_storage& from,
                                              const SessionCipher& cipher, ReplayWindow* accepted,
                                              LogLimiter& decode_failures) {
  // Kept aside: opening rewrites the datagram in place.
  std::optional<Nonce> nonce;
  if (datagram.size() >= kClearHeaderSize) {
    nonce.emplace();
    std::memcpy(nonce->data(), datagram.data() + kSessionIdSize, kNonceSize);
    if (accepted != nullptr && accepted->contains(*nonce)) return std::nullopt;
  }
  auto opened = open_to_client_message(datagram, cipher);
  if (!opened) {
    decode_failures.error("shared", "Can't decode packet from {}: {}", address_text(from), opened.error().display());
    return std::nullopt;
  }
  if (accepted != nullptr && nonce) accepted->insert(*nonce);
  return std::move(*opened);
}

}  // namespace

std::string address_text(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &from, sizeof v4);
    auto address = asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
    return address.to_string() + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (from.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &from, sizeof v6);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    auto address = asio::ip::address_v6(bytes, v6.sin6_scope_id);
    return "[" + address.to_string() + "]:" + std::to_string(ntohs(v6.sin6_port));
  }
  return "unknown address";
}

// ---- UdpTransport ----
//
// Non-blocking calls on the descriptor, tried first and waited for only when
// they would block: the readiness wait then always follows a would-block, so
// no readiness edge is missed, and the socket's own mode is never changed.

std::size_t UdpTransport::try_send(std::span<const std::uint8_t> datagram, boost::system::error_code& ec) {
  for (;;) {
    const ssize_t sent =
        ::send(socket_->native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      ec.clear();
      return static_cast<std::size_t>(sent);
    }
    if (errno == EINTR) continue;
    ec = last_error();
    return 0;
  }
}

UdpTransport::UdpTransport(udp::socket& socket, bool segmentation)
    : socket_(&socket), segmentation_(segmentation), max_segment_(kMaxSegmentedBytes) {
  if (!segmentation_) return;
  // The path's MTU as the system knows it (the socket is connected).
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return;
  const bool v6 = local.protocol() == udp::v6();
  int mtu = 0;
  socklen_t size = sizeof mtu;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int name = v6 ? IPV6_MTU : IP_MTU;
  if (::getsockopt(socket.native_handle(), level, name, &mtu, &size) == 0 && mtu > 0) {
    const std::size_t headers = v6 ? 40 + 8 : 20 + 8;
    if (static_cast<std::size_t>(mtu) > headers) max_segment_ = static_cast<std::size_t>(mtu) - headers;
  }
}

bool UdpTransport::enable_coalescing(udp::socket& socket) {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

int UdpTransport::enlarge_buffers(udp::socket& socket, int bytes) {
  const int fd = socket.native_handle();
  for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
      (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
  int got = 0;
  socklen_t size = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &size) != 0) return 0;
  return got;
}

namespace {

// The control message of a segmented send.
struct SegmentControl {
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes{};
};

// How many datagrams from `first` form one segmented send: the same size,
// each right after the one before, the last possibly shorter. Datagrams
// over `max_segment` go alone: the system cuts only runs whose datagrams
// fit the path unfragmented.
std::size_t run_length(std::span<const std::span<const std::uint8_t>> datagrams, std::size_t first,
                       std::size_t max_segment) {
  const std::size_t size = datagrams[first].size();
  if (size > max_segment) return 1;
  std::size_t n = 1;
  std::size_t total = size;
  while (first + n < datagrams.size() && n < UdpTransport::kMaxSegments) {
    const auto& next = datagrams[first + n];
    if (next.data() != datagrams[first + n - 1].data() + size || next.size() > size ||
        total + next.size() > UdpTransport::kMaxSegmentedBytes)
      break;
    total += next.size();
    ++n;
    if (next.size() < size) break;
  }
  return n;
}

}  // namespace

std::size_t UdpTransport::try_send_many(std::span<const std::span<const std::uint8_t>> datagrams,
                                        boost::system::error_code& ec) {
  std::array<mmsghdr, kMaxBatch> messages;
  std::array<iovec, kMaxBatch> iov;
  std::array<SegmentControl, kMaxBatch> controls;
  std::array<std::size_t, kMaxBatch> counts;  // datagrams per message
  const std::size_t limit = std::min(datagrams.size(), kMaxBatch);
  std::size_t count = 0;
  for (std::size_t i = 0; i < limit; ++count) {
    const std::size_t run = segmentation_ ? run_length(datagrams.first(limit), i, max_segment_) : 1;
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < run; ++k) bytes += datagrams[i + k].size();
    // sendmmsg does not write through the vector.
    iov[count] = iovec{const_cast<std::uint8_t*>(datagrams[i].data()), bytes};
    messages[count] = mmsghdr{};
    messages[count].msg_hdr.msg_iov = &iov[count];
    messages[count].msg_hdr.msg_iovlen = 1;
    if (run > 1) {
      auto& control = controls[count].bytes;
      messages[count].msg_hdr.msg_control = control.data();
      messages[count].msg_hdr.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&messages[count].msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(datagrams[i].size());
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    counts[count] = run;
    i += run;
  }
  for (;;) {
    const int sent = ::sendmmsg(socket_->native_handle(), messages.data(), static_cast<unsigned>(count),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      ec.clear();
      std::size_t done = 0;
      for (std::size_t m = 0; m < static_cast<std::size_t>(sent); ++m) {
        if (messages[m].msg_len < iov[m].iov_len)
          base::log::warn("shared", "should send {} bytes but only {} bytes sent", iov[m].iov_len, messages[m].msg_len);
        done += counts[m];
      }
      return done;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    if (counts[0] > 1) {
      // The path is narrower than the run's datagrams: those of this size
      // and larger go alone from now on (and are fragmented as before).
      if (err == EMSGSIZE || err == EINVAL) {
        max_segment_ = datagrams[0].size() - 1;
        return try_send_many(datagrams, ec);
      }
      // A route whose device cannot segment: every datagram goes alone.
      if (err == EIO || err == EOPNOTSUPP) {
        segmentation_ = false;
        return try_send_many(datagrams, ec);
      }
    }
    ec = boost::system::error_code(err, boost::system::system_category());
    return 0;
  }
}

std::size_t UdpTransport::try_receive_many(std::span<ReceivedDatagram> slots, boost::system::error_code& ec) {
  std::array<mmsghdr, kMaxBatch> messages;
  std::array<iovec, kMaxBatch> iov;
  std::array<SegmentControl, kMaxBatch> controls;
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &slots[i].from;
    messages[i].msg_hdr.msg_namelen = sizeof slots[i].from;
    messages[i].msg_hdr.msg_control = controls[i].bytes.data();
    messages[i].msg_hdr.msg_controllen = controls[i].bytes.size();
  }
  for (;;) {
    // MSG_TRUNC makes each length the datagram's own, so one that did not
    // fit is recognised and dropped instead of opened cut short.
    const int received =
        ::recvmmsg(socket_->native_handle(), messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC,
                   nullptr);
    if (received >= 0) {
      ec.clear();
      const auto n = static_cast<std::size_t>(received);
      for (std::size_t i = 0; i < n; ++i) {
        slots[i].length = messages[i].msg_len;
        slots[i].from_length = messages[i].msg_hdr.msg_namelen;
        slots[i].segment_size = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            if (segment > 0 && static_cast<std::size_t>(segment) < slots[i].length)
              slots[i].segment_size = static_cast<std::size_t>(segment);
          }
        }
      }
      return n;
    }
    if (errno == EINTR) continue;
    ec = last_error();
    return 0;
  }
}

asio::awaitable<boost::system::error_code> UdpTransport::wait_writable() {
  auto [ec] = co_await socket_->async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<boost::system::error_code> UdpTransport::wait_readable() {
  auto [ec] = co_await socket_->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// ---- Receiving ----

std::optional<ToClientMessages> accept_datagram(std::span<std::uint8_t> datagram, const sockaddr_storage& from,
                                                const SessionCipher& cipher, ReceiveState& state) {
  return open_received(datagram, from, cipher, &state.accepted, state.decode_failures);
}

asio::awaitable<SharedResult<void>> send_to_server(udp::socket& socket, SessionCipher cipher,
                                                   ToServerMessages message) {
  UdpTransport transport(socket);
  co_return co_await send_message(transport, cipher, std::move(message));
}

asio::awaitable<ToClientMessages> receive_from_server(udp::socket& socket, SessionCipher cipher,
                                                      std::span<std::uint8_t, kMaxDatagramSize> buffer) {
  UdpTransport transport(socket);
  LogLimiter decode_failures;
  for (;;) {
    ReceivedDatagram slot{buffer};
    boost::system::error_code ec;
    const std::size_t n = transport.try_receive_many(std::span(&slot, 1), ec);
    if (ec) {
      if (would_block(ec)) {
        // Receiving never fails, but a task waiting on a socket that is
        // closed or cancelled must end instead of waiting again forever.
        if (auto wait = co_await transport.wait_readable()) throw boost::system::system_error(wait);
      } else if (ec.value() == EBADF || ec.value() == ENOTSOCK) {
        // Not a failed receive but a socket that is gone: retrying would spin.
        throw boost::system::system_error(ec);
      }
      continue;
    }
    if (n == 0 || slot.truncated()) continue;
    auto opened = open_received(slot.bytes(), slot.from, cipher, nullptr, decode_failures);
    if (opened) co_return std::move(*opened);
  }
}

}  // namespace shared
