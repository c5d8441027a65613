#include "shared/tunnel_io.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "platform/io_error.hpp"

namespace shared {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Room for every datagram the pumps send without going to the heap: the
// buffer lives in the coroutine frame, which asio recycles.
constexpr std::size_t kSendBufferSize = kMaxDatagramSize;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

std::string endpoint_text(const sockaddr_storage& from) {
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

// Ends the calling task when its socket can no longer be waited on (abort,
// socket closed): a receive that never fails has no other way out.
void rethrow_wait_failure(const boost::system::error_code& ec) {
  throw boost::system::system_error(ec);
}

}  // namespace

// The socket is used through non-blocking calls on its descriptor, tried
// first and waited for only when they would block: the readiness wait then
// always follows a would-block, so no readiness edge is missed, and the socket's
// own mode is never changed (the session and the pump send on it concurrently).
asio::awaitable<SharedResult<void>> send_to_server(udp::socket& socket, SessionCipher cipher,
                                                   ToServerMessages message) {
  std::array<std::uint8_t, kSendBufferSize> local;
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> buffer(local);
  if (const std::size_t size = sealed_size(message); size > local.size()) {
    large.resize(size);
    buffer = large;
  }
  auto sealed = seal_to_server_message(message, cipher, buffer);
  if (!sealed) co_return std::unexpected(sealed.error());
  const std::size_t length = *sealed;

  for (;;) {
    const ssize_t sent =
        ::send(socket.native_handle(), buffer.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      if (static_cast<std::size_t>(sent) < length) {
        base::log::warn("shared", "should send {} bytes but only {} bytes sent", length, sent);
      }
      co_return SharedResult<void>{};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (!would_block(err))
      co_return std::unexpected(SharedError::io(platform::IoError::from_errno(err)));
    auto [ec] =
        co_await socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) rethrow_wait_failure(ec);
  }
}

asio::awaitable<ToClientMessages> receive_from_server(
    udp::socket& socket, SessionCipher cipher, std::span<std::uint8_t, kMaxDatagramSize> buffer) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_size = sizeof from;
    // MSG_TRUNC makes the call report a datagram's full length, so one that
    // did not fit is recognised and dropped instead of opened cut short.
    const ssize_t received =
        ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (received < 0) {
      const int err = errno;
      if (would_block(err)) {
        auto [ec] =
            co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) rethrow_wait_failure(ec);
      } else if (err == EBADF || err == ENOTSOCK) {
        // Not a failed receive but a socket that is gone: retrying would spin.
        rethrow_wait_failure(boost::system::error_code(err, boost::system::system_category()));
      }
      continue;
    }
    if (static_cast<std::size_t>(received) > buffer.size()) continue;

    auto opened = open_to_client_message(buffer.first(static_cast<std::size_t>(received)), cipher);
    if (opened) co_return std::move(*opened);
    if (base::log::level_passes(base::log::Level::Error)) {
      base::log::error("shared", "Can't decode packet from {}: {}", endpoint_text(from),
                       opened.error().display());
    }
  }
}

}  // namespace shared
