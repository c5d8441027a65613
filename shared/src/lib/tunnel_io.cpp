#include "shared/tunnel_io.hpp"

#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "platform/datagram_socket.hpp"
#include "platform/io_error.hpp"

namespace shared {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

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

namespace datagram = platform::datagram;

std::size_t UdpTransport::try_send(std::span<const std::uint8_t> datagram, boost::system::error_code& ec) {
  const auto sent = datagram::send(socket_->native_handle(), datagram, datagram::Wait::no);
  if (!sent) {
    ec = errno_code(*sent.error().host_errno());
    return 0;
  }
  ec.clear();
  return *sent;
}

UdpTransport::UdpTransport(udp::socket& socket, bool segmentation)
    : socket_(&socket), segmentation_(segmentation), max_segment_(kMaxSegmentedBytes) {
  if (!segmentation_) return;
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) return;
  const bool v6 = local.protocol() == udp::v6();
  if (const auto mtu = datagram::path_mtu(socket.native_handle(), v6); mtu && *mtu > 0) {
    const std::size_t headers = v6 ? 40 + 8 : 20 + 8;
    if (static_cast<std::size_t>(*mtu) > headers) max_segment_ = static_cast<std::size_t>(*mtu) - headers;
  }
}

bool UdpTransport::enable_coalescing(udp::socket& socket) {
  return datagram::enable_coalescing(socket.native_handle()).has_value();
}

int UdpTransport::enlarge_buffers(udp::socket& socket, int bytes) {
  return datagram::enlarge_buffers(socket.native_handle(), bytes).value_or(0);
}

namespace {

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
  std::array<datagram::Outgoing, kMaxBatch> messages;
  std::array<std::size_t, kMaxBatch> counts;  // datagrams per message
  const std::size_t limit = std::min(datagrams.size(), kMaxBatch);
  std::size_t count = 0;
  for (std::size_t i = 0; i < limit; ++count) {
    const std::size_t run = segmentation_ ? run_length(datagrams.first(limit), i, max_segment_) : 1;
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < run; ++k) bytes += datagrams[i + k].size();
    messages[count] = datagram::Outgoing{
        .bytes = {datagrams[i].data(), bytes},
        .segment_size = run > 1 ? static_cast<std::uint16_t>(datagrams[i].size()) : std::uint16_t{0}};
    counts[count] = run;
    i += run;
  }
  const auto sent =
      datagram::send_batch(socket_->native_handle(), std::span(messages).first(count), datagram::Wait::no);
  if (sent) {
    ec.clear();
    std::size_t done = 0;
    for (std::size_t m = 0; m < *sent; ++m) {
      if (messages[m].sent < messages[m].bytes.size())
        base::log::warn("shared", "should send {} bytes but only {} bytes sent", messages[m].bytes.size(),
                        messages[m].sent);
      done += counts[m];
    }
    return done;
  }
  const int err = *sent.error().host_errno();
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
  ec = errno_code(err);
  return 0;
}

std::size_t UdpTransport::try_receive_many(std::span<ReceivedDatagram> slots, boost::system::error_code& ec) {
  const auto received = datagram::receive_batch(socket_->native_handle(), slots, datagram::Wait::no);
  if (!received) {
    ec = errno_code(*received.error().host_errno());
    return 0;
  }
  ec.clear();
  return *received;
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
