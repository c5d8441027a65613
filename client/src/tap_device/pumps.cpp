#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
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

  for (;;) {
    auto [ec, n] = co_await tap->frames.async_read_some(boost::asio::buffer(buffer), kAsTuple);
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
  for (;;) {
    // Ends the task by an exception once it is stopped.
    auto message = co_await shared::receive_from_server(*socket, session_cipher, datagram);
    if (const auto* pong = std::get_if<shared::ToClientMessages::Pong>(&message.value)) {
      if (!pongs.send(pong->value)) co_return;
      continue;
    }
    const auto frame = std::get<shared::EthernetFrame>(message.value).frame;
    auto [ec, written] = co_await tap->frames.async_write_some(boost::asio::buffer(frame.data(), frame.size()), kAsTuple);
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
