#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <memory>

#include "base/panic.hpp"
#include "client/tap_device.hpp"
#include "frame_pumps.hpp"
#include "tap_windows/driver_interface.hpp"

namespace client {

namespace {

constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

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

boost::asio::awaitable<boost::system::error_code> TapFrames::wait_readable() {
  auto [ec] = co_await frames_->async_wait(platform::FrameStream::stream_type::wait_read, kAsTuple);
  co_return ec;
}

boost::asio::awaitable<boost::system::error_code> TapFrames::wait_writable() {
  auto [ec] = co_await frames_->async_wait(platform::FrameStream::stream_type::wait_write, kAsTuple);
  co_return ec;
}

boost::asio::awaitable<void> pump_tap_to_server(SharedTap tap, SharedSocket socket,
                                                shared::SessionCipher session_cipher, std::size_t batch) {
  auto mac = tap_windows::get_tap_mac(tap->adapter.handle);
  if (!mac) base::panicf("Can't get TAP MAC address: {}", mac.error().display());
  const auto mtu = tap_windows::tap_ioctl_u32(tap->adapter.handle, tap_windows::TAP_WIN_IOCTL_GET_MTU, 0);
  TapFrames device(tap->frames);
  shared::UdpTransport transport(*socket);
  co_await pumps::frames_to_server(device, transport, {*mac, tap_read_buffer_size(mtu), session_cipher, batch},
                                   steady_session_clock());
}

boost::asio::awaitable<void> pump_server_to_tap(SharedSocket socket, SharedTap tap,
                                                runtime::Sender<std::uint32_t> pongs,
                                                shared::SessionCipher session_cipher, std::size_t batch) {
  TapFrames device(tap->frames);
  shared::UdpTransport transport(*socket);
  shared::ReceiveState state;
  co_await pumps::datagrams_to_tap(transport, device, std::move(pongs), session_cipher, state, batch);
}

}  // namespace client
