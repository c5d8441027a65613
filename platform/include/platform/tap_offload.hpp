#pragma once
// A TAP adapter's frames with checksum and TCP segmentation offloads: the
// system hands out and takes packets behind a virtio-net header, large TCP
// packets included (shared/tcp_offload.hpp cuts and joins them). This host
// has them; a Windows TAP adapter has not, and open() says so there.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "platform/io_error.hpp"
#include "platform/tap_device.hpp"

namespace platform {

class OffloadFrameStream {
 public:
  using stream_type = boost::asio::posix::stream_descriptor;
  using executor_type = stream_type::executor_type;

  // Room for the largest packet one read gives: header and 64 KiB.
  static constexpr std::size_t kMaxPacket = 10 + 14 + 65535;

  // Takes over the frames of the adapter behind `file`: closes `file` (read
  // the MAC address and MTU first; the handle answers nothing afterwards)
  // and opens a frame stream of its own on the adapter in its place, with
  // the offloads when the adapter has them. The adapter can take the
  // header only while no other handle of it is open; otherwise the stream
  // carries plain frames (offloads() is false) as the old handle did.
  // ERROR_NOT_SUPPORTED (and `file` untouched) when the adapter cannot.
  static std::expected<OffloadFrameStream, IoError> open(const executor_type& executor, FileHandle& file);

  OffloadFrameStream(OffloadFrameStream&&) noexcept = default;
  OffloadFrameStream& operator=(OffloadFrameStream&&) noexcept = default;
  ~OffloadFrameStream() = default;

  // Packets behind a virtio-net header (true), or plain frames.
  bool offloads() const { return offloads_; }

  // One packet (or frame) without waiting; would_block when none is
  // queued. A buffer shorter than the packet gets its beginning.
  std::size_t try_read_some(boost::asio::mutable_buffer packet, boost::system::error_code& ec) {
    return stream_.read_some(packet, ec);
  }
  std::size_t try_write_some(boost::asio::const_buffer frame, boost::system::error_code& ec) {
    return stream_.write_some(frame, ec);
  }
  // One packet (or frame) gathered from `parts` in one write.
  std::size_t try_write_gathered(std::span<const std::span<const std::uint8_t>> parts, boost::system::error_code& ec);
  template <typename CompletionToken>
  auto async_wait(stream_type::wait_type what, CompletionToken&& token) {
    return stream_.async_wait(what, std::forward<CompletionToken>(token));
  }

 private:
  OffloadFrameStream(stream_type stream, bool offloads) : stream_(std::move(stream)), offloads_(offloads) {}

  stream_type stream_;  // owns its descriptor
  bool offloads_ = false;
};

}  // namespace platform
