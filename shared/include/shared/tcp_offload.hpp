#pragma once
// Frames of an adapter with checksum and TCP segmentation offloads. Such an
// adapter hands out packets behind a virtio-net header: a large TCP packet
// to be cut into segments, or a frame whose checksum is still to be
// completed. It also takes large TCP packets, which the system cuts or
// delivers whole. The tunnel carries only ordinary frames: packets are cut
// into frames of the adapter's MTU before sealing (Segmenter), and
// consecutive segments of one TCP flow that arrive are joined again before
// they are written (Coalescer).
//
// Nothing here does I/O or allocates per frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace shared::offload {

inline constexpr std::size_t kHeaderSize = 10;

// struct virtio_net_hdr, in the host's byte order.
struct VirtioNetHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t header_length = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;

  friend bool operator==(const VirtioNetHeader&, const VirtioNetHeader&) = default;
};

VirtioNetHeader read_header(std::span<const std::uint8_t, kHeaderSize> bytes);
void write_header(const VirtioNetHeader& header, std::span<std::uint8_t, kHeaderSize> out);

enum class OffloadError {
  BadHeader,        // offsets outside the packet, an unknown segmentation type
  NotTcp,           // segmentation asked for a packet that is not TCP over IPv4 or IPv6
  SegmentTooLarge,  // one segment would not fit the largest frame
};
std::string_view error_text(OffloadError error);

// RFC 1071 sum of `bytes` added to `sum`, not yet folded or complemented.
std::uint64_t ones_sum(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
std::uint16_t fold(std::uint64_t sum);

// Cuts one packet handed out by the adapter into ordinary frames.
class Segmenter {
 public:
  // `packet` is the frame behind the header; it is changed in place when a
  // checksum is to be completed. Frames are at most `max_frame` bytes.
  static std::expected<Segmenter, OffloadError> start(const VirtioNetHeader& header, std::span<std::uint8_t> packet,
                                                      std::size_t max_frame);

  std::size_t count() const { return count_; }
  // Frame `index` (below count()), whole with its checksums; written into
  // `out` (at least max_frame bytes) unless the packet is a frame already,
  // whose bytes are then returned in place.
  std::span<const std::uint8_t> frame(std::size_t index, std::span<std::uint8_t> out) const;
  // The length of frame `index`.
  std::size_t frame_size(std::size_t index) const;

 private:
  Segmenter() = default;

  std::span<std::uint8_t> packet_;
  std::size_t count_ = 1;
  bool whole_ = true;  // a single frame, no cutting
  bool ipv4_ = true;
  std::size_t l3_ = 0;
  std::size_t l4_ = 0;
  std::size_t headers_ = 0;  // Ethernet, IP and TCP headers
  std::size_t segment_ = 0;  // payload bytes per frame
};

// Plans the writes of the frames that came from the server in one batch:
// consecutive TCP segments of one flow (same addresses, ports,
// acknowledgement, window and options, sequence numbers following on, only
// ACK set and PSH at most on the last, segments of one size but the last)
// become one packet for the adapter to take whole; every other frame is
// written as it came. Order within a flow is kept; frames of different
// flows may pass each other.
class Coalescer {
 public:
  static constexpr std::size_t kOpenFlows = 8;
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxPacket = 65535;  // the IP packet

  // `frames` must stay valid while the plan is used.
  void plan(std::span<const std::span<const std::uint8_t>> frames);
  std::size_t units() const { return units_.size(); }
  std::size_t frames_in(std::size_t unit) const { return units_[unit].count; }
  // The parts of one gathered write of unit `index`: the virtio-net header
  // (with the packet's own headers for a joined packet), then the frame or
  // the joined payloads. Valid until the next plan().
  void unit(std::size_t index, std::vector<std::span<const std::uint8_t>>& parts) const;

  struct Segment {
    bool ipv4 = true;
    bool joinable = false;  // ACK (and PSH) only, with payload
    bool push = false;
    std::size_t l4 = 0;
    std::size_t headers = 0;
    std::size_t payload = 0;
    std::uint32_t seq = 0;
  };
  // A TCP segment over IPv4 (no options, not a fragment) or IPv6 (no
  // extension headers) right after the Ethernet header; nullopt otherwise.
  static std::optional<Segment> parse(std::span<const std::uint8_t> frame);

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kHeadRoom = kHeaderSize + 14 + 40 + 60;

  struct Unit {
    std::size_t first = 0;  // frame index
    std::size_t last = 0;
    std::size_t count = 1;
    bool joined = false;  // a TCP unit that may take more segments
    bool closed = false;  // nothing may follow: PSH or a short segment
    Segment segment;      // of the first frame
    std::uint32_t next_seq = 0;
    std::size_t payload = 0;   // all segments together
    std::size_t head = kNone;  // index into heads_ once written out
  };

  static Unit single_unit(std::size_t frame);
  bool same_flow(const Unit& unit, std::span<const std::uint8_t> frame, const Segment& segment) const;
  bool extends(const Unit& unit, std::span<const std::uint8_t> frame, const Segment& segment) const;
  void write_head(Unit& unit);

  std::span<const std::span<const std::uint8_t>> frames_;
  std::vector<Unit> units_;
  std::vector<std::size_t> next_;  // the next frame of the same unit
  std::vector<std::array<std::uint8_t, kHeadRoom>> heads_;
  std::array<std::uint8_t, kHeaderSize> zero_head_{};
};

}  // namespace shared::offload
