#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "client/tap_device.hpp"
#include "shared/tunnel_io.hpp"
#include "tap_windows/driver_interface.hpp"

namespace client {

namespace {

constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

bool stopped(const boost::system::error_code& ec) { return ec == boost::asio::error::operation_aborted; }

bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// A pump that never has to wait would never give its strand up, and an abort
// only reaches it through that strand: it yields after this many frames.
constexpr int kFramesPerTurn = 64;

// True when the task was aborted meanwhile.
boost::asio::awaitable<bool> yield_turn() {
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

std::expected<SharedTap, platform::IoError> share_tap(tap_windows::TapAdapter adapter,
                                                      const platform::FrameStream::executor_type& executor) {
  auto frames = platform::FrameStream::open(executor, adapter.handle);
  if (!frames) return std::unexpected(frames.error());
  return std::make_shared<SessionTap>(SessionTap{std::move(adapter), std::move(*frames)});
}

std::size_t tap_read_buffer_size(const std::expected<std::uint32_t, platform::IoError>& mtu) {
  return std::size_t{mtu.value_or(kDefaultMtu)} + kEthernetHeaderSize + kVlanTagSize;
}

OutgoingFrame check_outgoing_frame(std::span<const std::uint8_t> frame, const tap_windows::MacAddress& own) {
  if (frame.size() < 12) return OutgoingFrame::TooShort;
  if (std::memcmp(frame.data() + 6, own.bytes.data(), 6) != 0) return OutgoingFrame::ForeignSource;
  return OutgoingFrame::Send;
}

boost::asio::awaitable<void> pump_tap_to_server(SharedTap tap, SharedSocket socket,
                                                shared::SessionCipher session_cipher) {
  auto mac = tap_windows::get_tap_mac(tap->adapter.handle);
  if (!mac) base::panicf("Can't get TAP MAC address: {}", mac.error().display());
  const auto mtu = tap_windows::tap_ioctl_u32(tap->adapter.handle, tap_windows::TAP_WIN_IOCTL_GET_MTU, 0);
  std::vector<std::uint8_t> buffer(tap_read_buffer_size(mtu));

  int unbroken = 0;
  for (;;) {
    // Read at once and wait for the adapter only when it has no frame: a
    // wait per frame costs a hand-off between runtime threads.
    boost::system::error_code ec;
    const std::size_t n = tap->frames.try_read_some(boost::asio::buffer(buffer), ec);
    if (would_block(ec)) {
      unbroken = 0;
      auto [wait_ec] = co_await tap->frames.async_wait(platform::FrameStream::stream_type::wait_read, kAsTuple);
      ec = wait_ec;
      if (!ec) continue;
    } else if (++unbroken >= kFramesPerTurn) {
      unbroken = 0;
      if (co_await yield_turn()) co_return;
    }
    if (ec) {
      if (stopped(ec)) co_return;
      base::log::error("client", "Can't read from TAP: {}", platform::frame_io_error(ec).display());
      continue;
    }
    const std::span<const std::uint8_t> frame(buffer.data(), n);
    switch (check_outgoing_frame(frame, *mac)) {
      case OutgoingFrame::TooShort:
        base::log::debug("client", "Only {} bytes read from TAP, ignoring", n);
        continue;
      case OutgoingFrame::ForeignSource: {
        tap_windows::MacAddress source;
        std::memcpy(source.bytes.data(), frame.data() + 6, 6);
        base::log::warn("client", "Not device source mac? {}", source);
        continue;
      }
      case OutgoingFrame::Send:
        break;
    }
    // Sealing copies the frame into the datagram; the read buffer is free
    // again as soon as the send returns.
    auto sent = co_await shared::send_to_server(*socket, session_cipher,
                                                shared::ToServerMessages{shared::EthernetFrame{frame}});
    if (!sent) base::log::error("client", "Failed to send ethernet frame message to server: {}", sent.error().display());
  }
}

boost::asio::awaitable<void> pump_server_to_tap(SharedSocket socket, SharedTap tap,
                                                runtime::Sender<std::uint32_t> pongs,
                                                shared::SessionCipher session_cipher) {
  std::vector<std::uint8_t> buffer(shared::kMaxDatagramSize);
  const std::span<std::uint8_t, shared::kMaxDatagramSize> datagram(buffer.data(), shared::kMaxDatagramSize);
  int unbroken = 0;
  for (;;) {
    if (++unbroken >= kFramesPerTurn) {
      unbroken = 0;
      if (co_await yield_turn()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    // Ends the task by an exception once it is stopped.
    auto message = co_await shared::receive_from_server(*socket, session_cipher, datagram);
    if (const auto* pong = std::get_if<shared::ToClientMessages::Pong>(&message.value)) {
      if (!pongs.send(pong->value)) co_return;
      continue;
    }
    const auto frame = std::get<shared::EthernetFrame>(message.value).frame;
    boost::system::error_code ec;
    std::size_t written = tap->frames.try_write_some(boost::asio::buffer(frame.data(), frame.size()), ec);
    while (would_block(ec)) {
      auto [wait_ec] = co_await tap->frames.async_wait(platform::FrameStream::stream_type::wait_write, kAsTuple);
      ec = wait_ec;
      if (!ec) written = tap->frames.try_write_some(boost::asio::buffer(frame.data(), frame.size()), ec);
    }
    if (ec) {
      if (stopped(ec)) co_return;
      base::log::error("client", "Can't write to TAP with error: {}", platform::frame_io_error(ec).display());
      continue;
    }
    if (written < frame.size())
      base::log::error("client", "{} bytes recieved but only {} bytes written to TAP", frame.size(), written);
  }
}

}  // namespace client
