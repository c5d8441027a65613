#pragma once
// The frame pumps of a VPN session: adapter to server and server to adapter.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "platform/io_error.hpp"
#include "platform/tap_device.hpp"
#include "runtime/channel.hpp"
#include "shared/tunnel.hpp"
#include "tap_windows/mac_address.hpp"
#include "tap_windows/tap_adapter.hpp"

namespace client {

// The session's adapter as the pumps share it: the adapter (whose handle
// closes when the last holder lets go) and the one frame stream on its
// handle, which serves the reads of one pump and the writes of the other.
struct SessionTap {
  tap_windows::TapAdapter adapter;
  platform::FrameStream frames;  // declared after `adapter`: gone before the handle closes
};

using SharedTap = std::shared_ptr<SessionTap>;
using SharedSocket = std::shared_ptr<boost::asio::ip::udp::socket>;

// Opens the frame stream on the adapter's handle.
std::expected<SharedTap, platform::IoError> share_tap(tap_windows::TapAdapter adapter,
                                                      const platform::FrameStream::executor_type& executor);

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

// The adapter's frame stream as the pumps' frame device.
class TapFrames {
 public:
  explicit TapFrames(platform::FrameStream& frames) : frames_(&frames) {}

  std::size_t try_read(std::span<std::uint8_t> frame, boost::system::error_code& ec) {
    return frames_->try_read_some(boost::asio::buffer(frame.data(), frame.size()), ec);
  }
  std::size_t try_write(std::span<const std::uint8_t> frame, boost::system::error_code& ec) {
    return frames_->try_write_some(boost::asio::buffer(frame.data(), frame.size()), ec);
  }
  boost::asio::awaitable<boost::system::error_code> wait_readable();
  boost::asio::awaitable<boost::system::error_code> wait_writable();

 private:
  platform::FrameStream* frames_;
};

// Runs until stopped, or until the adapter will never deliver a frame again
// (its interface was deleted). A MAC address that cannot be read ends the
// process.
// `batch`: frames sent in one call.
boost::asio::awaitable<void> pump_tap_to_server(SharedTap tap, SharedSocket socket,
                                                shared::SessionCipher session_cipher, std::size_t batch = 32);

// Runs until stopped, or until the Pong receiver is gone. Datagrams whose
// nonce it accepted already (replays, network duplicates) are dropped.
boost::asio::awaitable<void> pump_server_to_tap(SharedSocket socket, SharedTap tap,
                                                runtime::Sender<std::uint32_t> pongs,
                                                shared::SessionCipher session_cipher, std::size_t batch = 32);

}  // namespace client
