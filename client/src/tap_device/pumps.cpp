/*
 * Opens the adapter's frame stream for a session and runs the generic frame pumps over it.
 * share_tap must come first. It records the adapter's MAC and MTU, each kept as a result that may
 * hold an error, and opens either an offload stream or a plain one. Each pump entry point then
 * picks a device wrapper from which stream is open and whether offloads are active. The helpers
 * here size the read buffer and check outgoing source addresses for those pumps.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <memory>

#include "base/panic.hpp"
#include "client/tap_device.hpp"
#include "frame_pumps.hpp"
#include "tap_windows/driver_interface.hpp"

namespace client {

namespace {

// Completion token that returns a wait's error code as a tuple value instead of throwing it.
constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace

std::expected<SharedTap, platform::IoError> share_tap(tap_windows::TapAdapter adapter,
                                                      const platform::FrameStream::executor_type& executor,
                                                      bool offloads) {
  auto tap = std::make_shared<SessionTap>();
  // Both lookups are kept as results. A missing MAC panics only when the adapter-to-server pump
  // starts, and a missing MTU falls back to kDefaultMtu.
  tap->mac = tap_windows::get_tap_mac(adapter.handle);
  tap->mtu = tap_windows::tap_ioctl_u32(adapter.handle, tap_windows::TAP_WIN_IOCTL_GET_MTU, 0);
  if (offloads) {
    auto queue = platform::OffloadFrameStream::open(executor, adapter.handle);
    if (queue) {
      tap->offload_frames.emplace(std::move(*queue));
    } else if (!adapter.handle.valid()) {
      return std::unexpected(queue.error());
    }
    // An adapter that cannot runs the plain path on its own handle.
  }
  if (!tap->offload_frames) {
    auto frames = platform::FrameStream::open(executor, adapter.handle);
    if (!frames) return std::unexpected(frames.error());
    tap->frames.emplace(std::move(*frames));
  }
  // Moved in only after both opens, which read adapter.handle.
  tap->adapter = std::move(adapter);
  return tap;
}

std::size_t tap_read_buffer_size(const std::expected<std::uint32_t, platform::IoError>& mtu) {
  // Becomes max_frame, the largest frame read whole: the MTU plus one Ethernet header and one VLAN
  // tag.
  return std::size_t{mtu.value_or(kDefaultMtu)} + kEthernetHeaderSize + kVlanTagSize;
}

OutgoingFrame check_outgoing_frame(std::span<const std::uint8_t> frame, const tap_windows::MacAddress& own) {
  // The first twelve bytes hold the destination and source MACs. The source, at offset 6, must
  // equal the adapter's own MAC.
  if (frame.size() < 12) return OutgoingFrame::TooShort;
  if (std::memcmp(frame.data() + 6, own.bytes.data(), 6) != 0) return OutgoingFrame::ForeignSource;
  return OutgoingFrame::Send;
}

std::size_t TapOffloadFrames::try_write(std::span<const std::uint8_t> frame, boost::system::error_code& ec) {
  static constexpr std::array<std::uint8_t, shared::offload::kHeaderSize> kPlain{};
  const std::span<const std::uint8_t> parts[] = {kPlain, frame};
  const std::size_t written = try_write_gathered(parts, ec);
  // The frame goes out behind a zero-filled offload header, and the count leaves that header out.
  // A write of the header plus 60 bytes reports 60, and one that stopped inside the header reports
  // 0.
  return written < kPlain.size() ? 0 : written - kPlain.size();
}

boost::asio::awaitable<boost::system::error_code> TapOffloadFrames::wait_readable() {
  auto [ec] = co_await frames_->async_wait(platform::OffloadFrameStream::stream_type::wait_read, kAsTuple);
  co_return ec;
}

boost::asio::awaitable<boost::system::error_code> TapOffloadFrames::wait_writable() {
  auto [ec] = co_await frames_->async_wait(platform::OffloadFrameStream::stream_type::wait_write, kAsTuple);
  co_return ec;
}

boost::asio::awaitable<void> pump_tap_to_server(SharedTap tap, SharedSocket socket,
                                                shared::SessionCipher session_cipher, PumpOptions options) {
  if (!tap->mac) base::panicf("Can't get TAP MAC address: {}", tap->mac.error().display());
  shared::UdpTransport transport(*socket, options.udp_offloads);
  const pumps::TapToServerSettings settings{*tap->mac, tap_read_buffer_size(tap->mtu), session_cipher, options.batch};
  // With offloads active, the wrapper that cuts large packets and joins writes is used. An offload
  // stream without them is driven as plain frames.
  if (tap->offload_frames && tap->offload_frames->offloads()) {
    TapOffloadFrames device(*tap->offload_frames);
    co_await pumps::frames_to_server(device, transport, settings, steady_session_clock());
  } else if (tap->offload_frames) {
    TapFramesOn<platform::OffloadFrameStream> device(*tap->offload_frames);
    co_await pumps::frames_to_server(device, transport, settings, steady_session_clock());
  } else {
    TapFrames device(*tap->frames);
    co_await pumps::frames_to_server(device, transport, settings, steady_session_clock());
  }
}

boost::asio::awaitable<void> pump_server_to_tap(SharedSocket socket, SharedTap tap,
                                                runtime::Sender<std::uint32_t> pongs,
                                                shared::SessionCipher session_cipher, PumpOptions options) {
  // Built without the offload flag. Receive coalescing is switched on below, and only when it is
  // both requested and accepted by the socket.
  shared::UdpTransport transport(*socket);
  const bool coalesced = options.udp_offloads && shared::UdpTransport::enable_coalescing(*socket);
  // Lives in this coroutine's frame for the whole run, since datagrams_to_tap holds it by
  // reference.
  shared::ReceiveState state;
  if (tap->offload_frames && tap->offload_frames->offloads()) {
    TapOffloadFrames device(*tap->offload_frames);
    co_await pumps::datagrams_to_tap(transport, device, std::move(pongs), session_cipher, state, options.batch,
                                     coalesced);
  } else if (tap->offload_frames) {
    TapFramesOn<platform::OffloadFrameStream> device(*tap->offload_frames);
    co_await pumps::datagrams_to_tap(transport, device, std::move(pongs), session_cipher, state, options.batch,
                                     coalesced);
  } else {
    TapFrames device(*tap->frames);
    co_await pumps::datagrams_to_tap(transport, device, std::move(pongs), session_cipher, state, options.batch,
                                     coalesced);
  }
}

}  // namespace client
