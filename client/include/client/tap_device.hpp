#pragma once
// The frame pumps of a VPN session: adapter to server and server to adapter.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "platform/io_error.hpp"
#include "platform/tap_device.hpp"
#include "platform/tap_offload.hpp"
#include "runtime/channel.hpp"
#include "shared/tunnel.hpp"
#include "tap_windows/mac_address.hpp"
#include "tap_windows/tap_adapter.hpp"

namespace client {

// The session's adapter as the pumps share it: the adapter (whose handle
// closes when the last holder lets go), its MAC address and MTU as read
// when it was shared, and the one frame stream that serves the reads of one
// pump and the writes of the other: on the adapter's handle, or a queue of
// its own with offloads.
struct SessionTap {
  tap_windows::TapAdapter adapter;
  std::expected<tap_windows::MacAddress, platform::IoError> mac;
  std::expected<std::uint32_t, platform::IoError> mtu;
  // Declared after `adapter`: gone before the handle closes.
  std::optional<platform::FrameStream> frames;
  std::optional<platform::OffloadFrameStream> offload_frames;
};

using SharedTap = std::shared_ptr<SessionTap>;
using SharedSocket = std::shared_ptr<boost::asio::ip::udp::socket>;

// Reads the adapter's MAC address and MTU, then opens its frame stream:
// with `offloads`, a stream of its own in place of the adapter's handle
// (closed then), with the offloads where the adapter has them; else the
// stream on the adapter's handle.
std::expected<SharedTap, platform::IoError> share_tap(tap_windows::TapAdapter adapter,
                                                      const platform::FrameStream::executor_type& executor,
                                                      bool offloads = false);

inline constexpr std::uint32_t kDefaultMtu = 1500;
inline constexpr std::size_t kEthernetHeaderSize = 14;
inline constexpr std::size_t kVlanTagSize = 4;

// Room for the largest frame the adapter hands out: its MTU (1500 when it
// cannot be read) plus the Ethernet header and one VLAN tag.
std::size_t tap_read_buffer_size(const std::expected<std::uint32_t, platform::IoError>& mtu);

enum class OutgoingFrame { Send, TooShort, ForeignSource };

// A frame read from the adapter travels only when it holds at least the two
// addresses and its source is the adapter's own.
OutgoingFrame check_outgoing_frame(std::span<const std::uint8_t> frame, const tap_windows::MacAddress& own);

// How the pumps move frames. The defaults are what the service runs.
struct PumpOptions {
  // Frames or datagrams per send and receive call (1 to 64).
  std::size_t batch = 32;
  // Runs of sealed datagrams of one size go out as one segmented send and
  // may come in coalesced (UDP GSO and GRO); the wire is the same.
  bool udp_offloads = true;
  // The adapter's checksum and TCP segmentation offloads, where it has
  // them: large TCP packets are cut into frames before sealing and
  // received segments joined before they are written.
  bool tap_offloads = true;
};

// An adapter's frame stream (plain frames) as the pumps' frame device.
template <typename Stream>
class TapFramesOn {
 public:
  explicit TapFramesOn(Stream& frames) : frames_(&frames) {}

  std::size_t try_read(std::span<std::uint8_t> frame, boost::system::error_code& ec) {
    return frames_->try_read_some(boost::asio::buffer(frame.data(), frame.size()), ec);
  }
  std::size_t try_write(std::span<const std::uint8_t> frame, boost::system::error_code& ec) {
    return frames_->try_write_some(boost::asio::buffer(frame.data(), frame.size()), ec);
  }
  boost::asio::awaitable<boost::system::error_code> wait_readable() {
    auto [ec] =
        co_await frames_->async_wait(Stream::stream_type::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
  boost::asio::awaitable<boost::system::error_code> wait_writable() {
    auto [ec] = co_await frames_->async_wait(Stream::stream_type::wait_write,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

 private:
  Stream* frames_;
};

using TapFrames = TapFramesOn<platform::FrameStream>;

// The offload queue as the pumps' frame device: a read gives a packet
// behind its virtio-net header, a gathered write takes one.
class TapOffloadFrames {
 public:
  explicit TapOffloadFrames(platform::OffloadFrameStream& frames) : frames_(&frames) {}

  std::size_t try_read(std::span<std::uint8_t> packet, boost::system::error_code& ec) {
    return frames_->try_read_some(boost::asio::buffer(packet.data(), packet.size()), ec);
  }
  std::size_t try_write_gathered(std::span<const std::span<const std::uint8_t>> parts, boost::system::error_code& ec) {
    return frames_->try_write_gathered(parts, ec);
  }
  // A plain frame, behind a header that asks for nothing.
  std::size_t try_write(std::span<const std::uint8_t> frame, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  boost::asio::awaitable<boost::system::error_code> wait_writable();

 private:
  platform::OffloadFrameStream* frames_;
};

// Runs until stopped, or until the adapter will never deliver a frame again
// (its interface was deleted). A MAC address that cannot be read ends the
// process.
boost::asio::awaitable<void> pump_tap_to_server(SharedTap tap, SharedSocket socket,
                                                shared::SessionCipher session_cipher, PumpOptions options = {});

// Runs until stopped, or until the Pong receiver is gone. Datagrams whose
// nonce it accepted already (replays, network duplicates) are dropped.
boost::asio::awaitable<void> pump_server_to_tap(SharedSocket socket, SharedTap tap,
                                                runtime::Sender<std::uint32_t> pongs,
                                                shared::SessionCipher session_cipher, PumpOptions options = {});

}  // namespace client
