/*
 * Moves TCP traffic between a virtio-net style offload adapter and whole Ethernet frames.
 * Segmenter::start checks one offloaded packet against its header and computes the header offsets
 * and segment count; frame(index, out) then builds each segment as a standalone frame with its own
 * lengths, IDs, sequence number, flags and checksums. Coalescer::plan groups frames of one TCP
 * flow whose sequence numbers run on into units, and unit(index, parts) hands each unit out as a
 * virtio header plus packet headers, followed by the payload spans of its frames. Both keep spans
 * into the caller's buffers, so those buffers must outlive every later frame or unit call.
 * ones_sum and fold supply the one's-complement arithmetic for every checksum.
 */
#include "shared/tcp_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace shared::offload {

namespace {

// Ethernet header length without a VLAN tag; the EtherTypes, the TCP protocol number and the TCP
// flag bits are their wire values.
constexpr std::size_t kEthernet = 14;
constexpr std::uint16_t kIpv4Type = 0x0800;
constexpr std::uint16_t kIpv6Type = 0x86DD;
constexpr std::uint16_t kVlanType = 0x8100;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPush = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;

// Big-endian reads and writes at a byte offset; callers check the span's length before calling
// them.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
// Little-endian 16-bit access, used only for the virtio header fields.
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
void put_le16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The pseudo-header of a TCP segment of `tcp_length` bytes, from the IP
// header at `l3`.
std::uint64_t pseudo_header(std::span<const std::uint8_t> packet, std::size_t l3, bool ipv4, std::size_t tcp_length) {
  // IPv4 source and destination addresses are 8 bytes at offset 12, IPv6's are 32 bytes at offset
  // 8. The length is added as two 16-bit halves so that lengths above 65535 still sum correctly:
  // 70000 (0x11170) adds 0x1170 + 0x1. The result is left unfolded.
  std::uint64_t sum = ipv4 ? ones_sum(packet.subspan(l3 + 12, 8)) : ones_sum(packet.subspan(l3 + 8, 32));
  return sum + kTcp + (tcp_length & 0xFFFF) + (tcp_length >> 16);
}

}  // namespace

// The layout is a flags byte, a gso_type byte, then header_length, gso_size, checksum_start and
// checksum_offset as 16-bit fields; the static_assert stops compilation on a big-endian host.
VirtioNetHeader read_header(std::span<const std::uint8_t, kHeaderSize> b) {
  // The adapter uses the host's byte order for the header (little-endian here).
  static_assert(std::endian::native == std::endian::little);
  return VirtioNetHeader{b[0], b[1], le16(b, 2), le16(b, 4), le16(b, 6), le16(b, 8)};
}

void write_header(const VirtioNetHeader& h, std::span<std::uint8_t, kHeaderSize> out) {
  out[0] = h.flags;
  out[1] = h.gso_type;
  put_le16(out, 2, h.header_length);
  put_le16(out, 4, h.gso_size);
  put_le16(out, 6, h.checksum_start);
  put_le16(out, 8, h.checksum_offset);
}

std::string_view error_text(OffloadError error) {
  switch (error) {
    case OffloadError::BadHeader: return "the packet's offload header does not match the packet";
    case OffloadError::NotTcp: return "segmentation asked for a packet that is not TCP";
    case OffloadError::SegmentTooLarge: return "a segment does not fit into a frame";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown offload error";
}

// Returns `sum` plus this span's 16-bit one's-complement sum in big-endian terms. The result may
// exceed 16 bits, so callers fold it. Example on a little-endian host with bytes 12 34 56: native
// = 0x3412 + 0x0056 = 0x3468, which swaps to 0x6834 = 0x1234 + 0x5600, matching a zero-padded odd
// byte.
std::uint64_t ones_sum(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  // Summed in the host's order and swapped once: the one's-complement sum
  // does not depend on the byte order it is taken in (RFC 1071).
  std::uint64_t native = 0;
  std::size_t i = 0;
  const std::uint8_t* p = bytes.data();
  // Eight bytes at a time as two 32-bit halves: no carry is lost below 2^31
  // steps. Four sums side by side, so that the additions do not wait on
  // each other.
  std::uint64_t lanes[4] = {};
  for (; i + 32 <= bytes.size(); i += 32) {
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      lanes[k] += (w & 0xFFFFFFFFu) + (w >> 32);
    }
  }
  // Each lane is folded to 16 bits first so that the four can be added without overflow.
  native = fold(lanes[0]) + std::uint64_t{fold(lanes[1])} + fold(lanes[2]) + fold(lanes[3]);
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    native += (w & 0xFFFFFFFFu) + (w >> 32);
  }
  for (; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    native += w;
  }
  if (i + 2 <= bytes.size()) {
    std::uint16_t w;
    std::memcpy(&w, p + i, 2);
    native += w;
    i += 2;
  }
  if (i < bytes.size()) native += p[i];  // the high byte of a word, in big-endian terms
  const std::uint16_t folded = fold(native);
  return sum + static_cast<std::uint16_t>((folded >> 8) | (folded << 8));
}

// Repeats the end-around carry until the value fits 16 bits: 0x1FFFF gives 0x10000, then 1.
std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// ---- Segmenter ----

std::expected<Segmenter, OffloadError> Segmenter::start(const VirtioNetHeader& header, std::span<std::uint8_t> packet,
                                                        std::size_t max_frame) {
  Segmenter s;
  s.packet_ = packet;
  // The ECN bit does not change how the packet is split, so it is masked off before the type is
  // compared.
  const std::uint8_t gso = header.gso_type & static_cast<std::uint8_t>(~VirtioNetHeader::kGsoEcn);
  // Without segmentation, the only work left is completing a checksum the adapter asked for; the
  // packet is then passed on as a single frame.
  if (gso == VirtioNetHeader::kGsoNone) {
    if (packet.size() > max_frame) return std::unexpected(OffloadError::SegmentTooLarge);
    if ((header.flags & VirtioNetHeader::kNeedsChecksum) != 0) {
      const std::size_t start = header.checksum_start;
      const std::size_t field = start + header.checksum_offset;
      // Both the start of the summed region and the 2-byte checksum field must lie inside the
      // packet.
      if (start >= packet.size() || field + 2 > packet.size()) return std::unexpected(OffloadError::BadHeader);
      // The field holds the pseudo-header's sum; the rest is summed here.
      std::uint16_t value = static_cast<std::uint16_t>(~fold(ones_sum(packet.subspan(start))));
      if (header.checksum_offset == 6 && value == 0) value = 0xFFFF;  // UDP sends a zero sum as all ones
      put16(packet, field, value);
    }
    return s;
  }
  // Only TCP over IPv4 or IPv6 is segmented; any other GSO type is a header mismatch.
  if (gso != VirtioNetHeader::kGsoTcpV4 && gso != VirtioNetHeader::kGsoTcpV6)
    return std::unexpected(OffloadError::BadHeader);
  // Enough bytes to read a VLAN tag's inner EtherType at offset 16.
  if (packet.size() < kEthernet + 4) return std::unexpected(OffloadError::NotTcp);
  std::uint16_t type = be16(packet, 12);
  s.l3_ = kEthernet;
  // One VLAN tag is recognised; it moves the IP header 4 bytes further in.
  if (type == kVlanType) {
    type = be16(packet, 16);
    s.l3_ = kEthernet + 4;
  }
  s.ipv4_ = type == kIpv4Type;
  // The EtherType must agree with the GSO type, so an IPv6 packet marked as TCPv4 is rejected.
  if (s.ipv4_ != (gso == VirtioNetHeader::kGsoTcpV4) || (!s.ipv4_ && type != kIpv6Type))
    return std::unexpected(OffloadError::NotTcp);
  if (s.ipv4_) {
    if (packet.size() < s.l3_ + 20 || (packet[s.l3_] >> 4) != 4 || packet[s.l3_ + 9] != kTcp)
      return std::unexpected(OffloadError::NotTcp);
    // The IHL nibble counts 4-byte words: 0x45 gives a 20-byte header, so the TCP header starts at
    // l3_ + 20.
    s.l4_ = s.l3_ + 4u * (packet[s.l3_] & 0x0Fu);
    if (s.l4_ < s.l3_ + 20) return std::unexpected(OffloadError::NotTcp);
  } else {
    if (packet.size() < s.l3_ + 40 || (packet[s.l3_] >> 4) != 6 || packet[s.l3_ + 6] != kTcp)
      return std::unexpected(OffloadError::NotTcp);
    // IPv6 extension headers are not walked: TCP must directly follow the fixed 40-byte header.
    s.l4_ = s.l3_ + 40;
  }
  // The checksum the adapter asked for must start at the TCP header, because each segment's TCP
  // checksum is recomputed from there.
  if ((header.flags & VirtioNetHeader::kNeedsChecksum) != 0 && header.checksum_start != s.l4_)
    return std::unexpected(OffloadError::BadHeader);
  if (packet.size() < s.l4_ + 20) return std::unexpected(OffloadError::NotTcp);
  // The TCP data offset (the high nibble of byte 12, in 4-byte words) gives where the payload
  // starts, options included.
  s.headers_ = s.l4_ + 4u * (packet[s.l4_ + 12] >> 4);
  if (s.headers_ < s.l4_ + 20 || s.headers_ > packet.size()) return std::unexpected(OffloadError::NotTcp);
  // A zero segment size would divide by zero in the segment count below.
  if (header.gso_size == 0) return std::unexpected(OffloadError::BadHeader);
  s.segment_ = header.gso_size;
  if (s.headers_ + s.segment_ > max_frame) return std::unexpected(OffloadError::SegmentTooLarge);
  const std::size_t payload = packet.size() - s.headers_;
  // Rounds up: a 3000-byte payload with gso_size 1448 gives 3 segments of 1448, 1448 and 104
  // bytes. An empty payload still gives one frame.
  s.count_ = payload == 0 ? 1 : (payload + s.segment_ - 1) / s.segment_;
  s.whole_ = false;
  return s;
}

std::size_t Segmenter::frame_size(std::size_t index) const {
  if (whole_) return packet_.size();
  // Only the last segment is short: in the example above, index 2 gives headers_ + min(1448, 3000
  // - 2896) = headers_ + 104. `index` must be below the segment count.
  return headers_ + std::min(segment_, packet_.size() - headers_ - index * segment_);
}

// `out` must hold frame_size(index) bytes; the packet's headers are copied first, then this
// segment's slice of the payload.
std::span<const std::uint8_t> Segmenter::frame(std::size_t index, std::span<std::uint8_t> out) const {
  if (whole_) return packet_;
  const std::size_t start = headers_ + index * segment_;
  const std::size_t length = frame_size(index) - headers_;
  std::memcpy(out.data(), packet_.data(), headers_);
  std::memcpy(out.data() + headers_, packet_.data() + start, length);
  const auto frame = out.first(headers_ + length);
  if (ipv4_) {
    // The IPv4 total length covers the IP header onward; the ID advances by the segment index,
    // wrapping at 16 bits.
    put16(frame, l3_ + 2, static_cast<std::uint16_t>(headers_ - l3_ + length));
    put16(frame, l3_ + 4, static_cast<std::uint16_t>(be16(packet_, l3_ + 4) + index));
    // The header checksum field is zeroed before the header is summed, so the old value does not
    // enter the new sum.
    put16(frame, l3_ + 10, 0);
    put16(frame, l3_ + 10, static_cast<std::uint16_t>(~fold(ones_sum(frame.subspan(l3_, l4_ - l3_)))));
  } else {
    // The IPv6 payload length excludes the fixed 40-byte header.
    put16(frame, l3_ + 4, static_cast<std::uint16_t>(headers_ - l3_ - 40 + length));
  }
  // The sequence number advances by the payload bytes carried by earlier segments, modulo 2^32.
  put32(frame, l4_ + 4, be32(packet_, l4_ + 4) + static_cast<std::uint32_t>(index * segment_));
  std::uint8_t flags = packet_[l4_ + 13];
  // FIN and PSH stay only on the last segment and CWR only on the first, so the segments together
  // carry each flag once.
  if (index + 1 != count_) flags = static_cast<std::uint8_t>(flags & ~(kFin | kPush));
  if (index != 0) flags = static_cast<std::uint8_t>(flags & ~kCwr);
  frame[l4_ + 13] = flags;
  // The TCP checksum is rebuilt in full over the pseudo-header and this segment's TCP header and
  // payload.
  put16(frame, l4_ + 16, 0);
  const std::size_t tcp_length = frame.size() - l4_;
  const std::uint64_t sum = pseudo_header(frame, l3_, ipv4_, tcp_length) + ones_sum(frame.subspan(l4_));
  put16(frame, l4_ + 16, static_cast<std::uint16_t>(~fold(sum)));
  return frame;
}

// ---- Coalescer ----

std::optional<Coalescer::Segment> Coalescer::parse(std::span<const std::uint8_t> frame) {
  // Frames with a VLAN tag or anything other than IPv4 or IPv6 TCP are not parsed, and plan then
  // gives them units of their own.
  Segment s;
  if (frame.size() < kEthernet + 40) return std::nullopt;
  const std::uint16_t type = be16(frame, 12);
  if (type == kIpv4Type) {
    // IPv4 needs a 20-byte header without options, TCP, no fragment offset or more-fragments bit
    // (don't-fragment is allowed), and a total length that ends exactly at the frame's end.
    if (frame[14] != 0x45 || frame[23] != kTcp || (be16(frame, 20) & 0x3FFF) != 0 ||
        be16(frame, 16) + kEthernet != frame.size())
      return std::nullopt;
    s.l4 = kEthernet + 20;
  } else if (type == kIpv6Type) {
    // IPv6 needs TCP as the next header, a payload length that ends exactly at the frame's end,
    // and room for a minimal TCP header.
    if ((frame[14] >> 4) != 6 || frame[20] != kTcp || be16(frame, 18) + kEthernet + 40 != frame.size() ||
        frame.size() < kEthernet + 60)
      return std::nullopt;
    s.ipv4 = false;
    s.l4 = kEthernet + 40;
  } else {
    return std::nullopt;
  }
  s.headers = s.l4 + 4u * (frame[s.l4 + 12] >> 4);
  if (s.headers < s.l4 + 20 || s.headers > frame.size()) return std::nullopt;
  s.payload = frame.size() - s.headers;
  s.seq = be32(frame, s.l4 + 4);
  const std::uint8_t flags = frame[s.l4 + 13];
  s.push = (flags & kPush) != 0;
  // Only segments that carry data and have ACK set with no other flag except PSH can be merged;
  // SYN, FIN, RST, URG, ECE or CWR keep a frame apart.
  s.joinable = s.payload > 0 && (flags & static_cast<std::uint8_t>(~kPush)) == kAck;
  return s;
}

// The flow is compared against the unit's first frame.
bool Coalescer::same_flow(const Unit& unit, std::span<const std::uint8_t> frame, const Segment& segment) const {
  const auto first = frames_[unit.first];
  if (segment.ipv4 != unit.segment.ipv4) return false;
  // Addresses, then ports.
  const std::size_t from = segment.ipv4 ? 26 : 22;
  // From the source address through both ports: 12 bytes from offset 26 for IPv4, 36 bytes from
  // offset 22 for IPv6.
  return std::memcmp(first.data() + from, frame.data() + from, segment.l4 + 4 - from) == 0;
}

bool Coalescer::extends(const Unit& unit, std::span<const std::uint8_t> frame, const Segment& segment) const {
  const auto first = frames_[unit.first];
  const Segment& head = unit.segment;
  // The frame must continue an open, joinable unit exactly at next_seq, with the same header
  // length and no more payload than the first segment, because that payload size becomes gso_size.
  if (!unit.joined || unit.closed || !segment.joinable || segment.headers != head.headers ||
      segment.seq != unit.next_seq || segment.payload > head.payload || unit.count == kMaxSegments)
    return false;
  // Bounds the IP length field the merged packet would carry; IPv4 counts its 20-byte header,
  // while IPv6's payload length excludes its fixed header.
  if (head.headers - head.l4 + unit.payload + segment.payload + (segment.ipv4 ? 20 : 0) > kMaxPacket) return false;
  // Ethernet header; IPv4 type of service, flags and time to live, or IPv6
  // class, flow label and hop limit.
  if (std::memcmp(first.data(), frame.data(), kEthernet) != 0) return false;
  if (segment.ipv4) {
    // Byte 15 is the TOS, 20 the flags and high fragment bits, and 22 the TTL; IPv6 bytes 14 to 17
    // hold version, class and flow label, and 21 the hop limit.
    if (first[15] != frame[15] || first[20] != frame[20] || first[22] != frame[22]) return false;
  } else {
    if (std::memcmp(first.data() + 14, frame.data() + 14, 4) != 0 || first[21] != frame[21]) return false;
  }
  // TCP: acknowledgement, flags (PSH aside), window, urgent pointer, options.
  const std::size_t l4 = head.l4;
  if (std::memcmp(first.data() + l4 + 8, frame.data() + l4 + 8, 4) != 0) return false;
  if ((first[l4 + 13] | kPush) != (frame[l4 + 13] | kPush)) return false;
  if (std::memcmp(first.data() + l4 + 14, frame.data() + l4 + 14, 2) != 0) return false;
  // Sequence numbers and checksums differ between segments and are skipped; this compares the
  // urgent pointer and the options.
  if (std::memcmp(first.data() + l4 + 18, frame.data() + l4 + 18, head.headers - l4 - 18) != 0) return false;
  return true;
}

Coalescer::Unit Coalescer::single_unit(std::size_t frame) {
  Unit unit;
  unit.first = unit.last = frame;
  return unit;
}

// At most kOpenFlows units stay open at once, kept in the order they were opened. A frame of an
// open flow either extends that unit or closes it and starts a new one. next_ chains each unit's
// frames in arrival order, and units_ is ordered by each unit's first frame.
void Coalescer::plan(std::span<const std::span<const std::uint8_t>> frames) {
  frames_ = frames;
  units_.clear();
  heads_.clear();
  next_.assign(frames.size(), kNone);
  std::array<std::size_t, kOpenFlows> open{};
  std::size_t open_count = 0;
  // Removing an entry shifts the later ones down, so index 0 is always the oldest open unit.
  auto close = [&](std::size_t k) {
    std::copy(open.begin() + static_cast<std::ptrdiff_t>(k + 1), open.begin() + static_cast<std::ptrdiff_t>(open_count),
              open.begin() + static_cast<std::ptrdiff_t>(k));
    --open_count;
  };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto frame = frames[i];
    const auto segment = parse(frame);
    if (!segment) {
      units_.push_back(single_unit(i));
      continue;
    }
    std::size_t k = 0;
    while (k < open_count && !same_flow(units_[open[k]], frame, *segment)) ++k;
    if (k < open_count) {
      Unit& unit = units_[open[k]];
      if (extends(unit, frame, *segment)) {
        next_[unit.last] = i;
        unit.last = i;
        ++unit.count;
        unit.next_seq += static_cast<std::uint32_t>(segment->payload);
        unit.payload += segment->payload;
        // A PSH or a short segment can only end a merged packet, because every segment but the
        // last must carry gso_size bytes.
        if (segment->push || segment->payload < unit.segment.payload) {
          unit.closed = true;
          close(k);
        }
        continue;
      }
      // A same-flow frame that cannot extend the unit closes it, so no later frame joins past it
      // out of order.
      close(k);
    }
    Unit unit = single_unit(i);
    if (segment->joinable) {
      unit.joined = true;
      unit.segment = *segment;
      unit.next_seq = segment->seq + static_cast<std::uint32_t>(segment->payload);
      unit.payload = segment->payload;
      unit.closed = segment->push;
      if (!unit.closed) {
        // When every slot is in use, the oldest open unit is closed to make room.
        if (open_count == kOpenFlows) close(0);
        // The index this unit will have once it is pushed below.
        open[open_count++] = units_.size();
      }
    }
    units_.push_back(unit);
  }
  // Only units with more than one frame get a synthesized head; single frames are handed out with
  // zero_head_.
  for (auto& unit : units_)
    if (unit.joined && unit.count > 1) write_head(unit);
}

// Each head holds the virtio header followed by the first frame's headers, with the lengths
// rewritten for the merged payload.
void Coalescer::write_head(Unit& unit) {
  unit.head = heads_.size();
  auto& head = heads_.emplace_back();
  const auto first = frames_[unit.first];
  const Segment& s = unit.segment;
  const std::span<std::uint8_t> packet = std::span(head).subspan(kHeaderSize, s.headers);
  std::memcpy(packet.data(), first.data(), s.headers);
  if (s.ipv4) {
    put16(packet, kEthernet + 2, static_cast<std::uint16_t>(s.headers - kEthernet + unit.payload));
    put16(packet, kEthernet + 10, 0);
    put16(packet, kEthernet + 10, static_cast<std::uint16_t>(~fold(ones_sum(packet.subspan(kEthernet, 20)))));
  } else {
    put16(packet, kEthernet + 4, static_cast<std::uint16_t>(s.headers - kEthernet - 40 + unit.payload));
  }
  // The merged packet carries PSH when its last frame did.
  if ((frames_[unit.last][s.l4 + 13] & kPush) != 0)
    packet[s.l4 + 13] = static_cast<std::uint8_t>(packet[s.l4 + 13] | kPush);
  // The adapter completes the sum: the field holds the pseudo-header's.
  const std::size_t tcp_length = s.headers - s.l4 + unit.payload;
  put16(packet, s.l4 + 16, fold(pseudo_header(packet, kEthernet, s.ipv4, tcp_length)));
  VirtioNetHeader vnet;
  vnet.flags = VirtioNetHeader::kNeedsChecksum;
  vnet.gso_type = s.ipv4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6;
  vnet.header_length = static_cast<std::uint16_t>(s.headers);
  // The first segment's payload is the segment size: every later segment matched it, except a
  // shorter last one that closed the unit.
  vnet.gso_size = static_cast<std::uint16_t>(s.payload);
  vnet.checksum_start = static_cast<std::uint16_t>(s.l4);
  vnet.checksum_offset = 16;
  write_header(vnet, std::span(head).first<kHeaderSize>());
}

// Fills `parts` with the spans to write for unit `index` in order: the head, then each frame's
// payload, or zero_head_ and the whole frame for a single-frame unit.
void Coalescer::unit(std::size_t index, std::vector<std::span<const std::uint8_t>>& parts) const {
  parts.clear();
  const Unit& u = units_[index];
  if (u.head == kNone) {
    parts.push_back(zero_head_);
    parts.push_back(frames_[u.first]);
    return;
  }
  parts.push_back(std::span(heads_[u.head]).first(kHeaderSize + u.segment.headers));
  for (std::size_t f = u.first; f != kNone; f = next_[f]) parts.push_back(frames_[f].subspan(u.segment.headers));
}

}  // namespace shared::offload
