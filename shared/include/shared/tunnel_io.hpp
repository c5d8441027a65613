#pragma once
// Sending and receiving tunnel datagrams on the session's connected UDP
// socket, or on any datagram transport.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/log.hpp"
#include "platform/io_error.hpp"
#include "shared/datagram_transport.hpp"
#include "shared/log_limit.hpp"
#include "shared/replay_window.hpp"
#include "shared/tunnel.hpp"

namespace shared {

// Coroutines: the cipher and the message are taken by value so that they
// live in the coroutine frame; a frame's bytes must outlive the send.

// Seals `message` and sends it as one datagram. Waits while the socket would
// block; any other send failure is Io. A short send is logged and succeeds.
boost::asio::awaitable<SharedResult<void>> send_to_server(boost::asio::ip::udp::socket& socket, SessionCipher cipher,
                                                          ToServerMessages message);

// Receives datagrams until one opens. Failed receives (oversized datagrams
// included) are dropped silently, datagrams that do not open are logged.
// A frame in the result points into `buffer` and is valid until the next call.
boost::asio::awaitable<ToClientMessages> receive_from_server(boost::asio::ip::udp::socket& socket, SessionCipher cipher,
                                                             std::span<std::uint8_t, kMaxDatagramSize> buffer);

// What the receiving side of a session keeps from one datagram to the next:
// the nonces it accepted, so that a replayed or duplicated datagram is
// dropped unopened, and the budget of its "Can't decode packet" line.
struct ReceiveState {
  ReplayWindow accepted;
  LogLimiter decode_failures;
};

// Opens one received datagram. A replay of an accepted one is dropped
// without a log line; one that does not open is logged (within the
// limiter's budget). A frame in the result points into `datagram`.
std::optional<ToClientMessages> accept_datagram(std::span<std::uint8_t> datagram, const sockaddr_storage& from,
                                                const SessionCipher& cipher, ReceiveState& state);

// Sends one sealed datagram: waits while the transport would block.
template <DatagramTransport Transport>
boost::asio::awaitable<SharedResult<void>> send_datagram(Transport& transport, std::span<const std::uint8_t> datagram) {
  for (;;) {
    boost::system::error_code ec;
    const std::size_t sent = transport.try_send(datagram, ec);
    if (!ec) {
      if (sent < datagram.size())
        base::log::warn("shared", "should send {} bytes but only {} bytes sent", datagram.size(), sent);
      co_return SharedResult<void>{};
    }
    if (!would_block(ec)) co_return std::unexpected(SharedError::io(platform::IoError::from_errno(ec.value())));
    // A transport that cannot be waited on any more (task stopped, socket
    // closed) ends the calling task.
    if (auto wait = co_await transport.wait_writable()) throw boost::system::system_error(wait);
  }
}

// send_to_server on any transport.
template <DatagramTransport Transport>
boost::asio::awaitable<SharedResult<void>> send_message(Transport& transport, SessionCipher cipher,
                                                        ToServerMessages message) {
  // Room for every datagram the session sends without going to the heap:
  // the buffer lives in the coroutine frame, which asio recycles.
  std::array<std::uint8_t, kMaxDatagramSize> local;
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> buffer(local);
  if (const std::size_t size = sealed_size(message); size > local.size()) {
    large.resize(size);
    buffer = large;
  }
  auto sealed = seal_to_server_message(message, cipher, buffer);
  if (!sealed) co_return std::unexpected(sealed.error());
  co_return co_await send_datagram(transport, std::span<const std::uint8_t>(buffer.first(*sealed)));
}

}  // namespace shared
