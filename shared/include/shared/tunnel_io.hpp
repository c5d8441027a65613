#pragma once
// Sending and receiving tunnel datagrams on the session's connected UDP socket.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <span>

#include "shared/tunnel.hpp"

namespace shared {

// Coroutines: the cipher and the message are taken by value so that they
// live in the coroutine frame; a frame's bytes must outlive the send.

// Seals `message` and sends it as one datagram. Waits while the socket would
// block; any other send failure is Io. A short send is logged and succeeds.
boost::asio::awaitable<SharedResult<void>> send_to_server(boost::asio::ip::udp::socket& socket,
                                                          SessionCipher cipher,
                                                          ToServerMessages message);

// Receives datagrams until one opens. Failed receives (oversized datagrams
// included) are dropped silently, datagrams that do not open are logged.
// A frame in the result points into `buffer` and is valid until the next call.
boost::asio::awaitable<ToClientMessages> receive_from_server(
    boost::asio::ip::udp::socket& socket, SessionCipher cipher,
    std::span<std::uint8_t, kMaxDatagramSize> buffer);

}  // namespace shared
