/*
 * Builds Ethernet frames that carry IPv4 or IPv6 TCP segments from a PacketSpec, with correct
 * checksums, for the offload tests. It also gives them big-endian field access, the checksum
 * checks a receiver makes, a virtio header that asks for TCP segmentation, and a model of how the
 * system finishes the checksum of a joined packet. Every offset assumes a 14-byte Ethernet header,
 * a 20-byte IPv4 header with no options, or a 40-byte IPv6 header.
 */
#pragma once
// Ethernet frames holding TCP segments, for the tests of offloads.
// Table rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "shared/tcp_offload.hpp"

namespace tcp_packets {

using shared::offload::fold;
using shared::offload::ones_sum;
using Bytes = std::vector<std::uint8_t>;

// Bits of the TCP flags byte, which sits at offset 13 of the TCP header.
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// Big-endian reads with no bounds checks, so at + 1 or at + 3 must lie inside b.
inline std::uint16_t be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// Writes the low 16 bits of v big-endian, and drops any bits above them.
inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}

// The defaults make an IPv4 ACK segment with 100 bytes of payload and no options.
struct PacketSpec {
  bool ipv6 = false;
  std::uint8_t flags = kAck;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint16_t id = 0x1234;
  std::size_t payload = 100;
  std::size_t options = 0;  // bytes of TCP options (a multiple of 4)
  std::uint16_t source_port = 40000;
  std::uint8_t fill = 0;  // payload bytes: fill + offset
  std::uint8_t protocol = 6;
};

// An Ethernet frame with an IPv4 or IPv6 header and a TCP segment; checksums right.
inline Bytes make_packet(const PacketSpec& s) {
  // l3 is where the IP header starts and l4 where TCP starts. With the defaults the frame is 14 +
  // 20 + 20 + 100 = 154 bytes.
  const std::size_t l3 = 14, ip = s.ipv6 ? 40 : 20, l4 = l3 + ip, tcp = 20 + s.options;
  Bytes b(l4 + tcp + s.payload, 0);
  for (std::size_t i = 0; i < 6; ++i)
    b[i] = static_cast<std::uint8_t>(0x02 + i), b[6 + i] = static_cast<std::uint8_t>(0x10 + i);
  put16(b, 12, s.ipv6 ? 0x86DD : 0x0800);
  if (s.ipv6) {
    b[l3] = 0x60;
    // The IPv6 payload length counts only TCP and its payload. The IPv4 total length also counts
    // the 20-byte IP header.
    put16(b, l3 + 4, static_cast<std::uint32_t>(tcp + s.payload));
    b[l3 + 6] = s.protocol;
    b[l3 + 7] = 64;
    for (std::size_t i = 0; i < 16; ++i)
      b[l3 + 8 + i] = static_cast<std::uint8_t>(0xF0 + i), b[l3 + 24 + i] = static_cast<std::uint8_t>(0xA0 + i);
  } else {
    b[l3] = 0x45;
    put16(b, l3 + 2, static_cast<std::uint32_t>(ip + tcp + s.payload));
    put16(b, l3 + 4, s.id);
    b[l3 + 6] = 0x40;  // DF
    b[l3 + 8] = 64;
    b[l3 + 9] = s.protocol;
    const std::uint8_t src[] = {198, 18, 0, 1}, dst[] = {198, 18, 0, 2};
    std::memcpy(&b[l3 + 12], src, 4);
    std::memcpy(&b[l3 + 16], dst, 4);
    // The header sum is taken while the checksum field is still zero, then stored complemented.
    put16(b, l3 + 10, static_cast<std::uint16_t>(~fold(ones_sum(std::span(b).subspan(l3, 20)))));
  }
  put16(b, l4, s.source_port);
  put16(b, l4 + 2, 5201);
  put32(b, l4 + 4, s.seq);
  put32(b, l4 + 8, s.ack);
  // The data offset counts 32-bit words in the high nibble: 20 bytes give 5, and 32 bytes give 8.
  b[l4 + 12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  b[l4 + 13] = s.flags;
  put16(b, l4 + 14, 512);
  for (std::size_t i = 0; i < s.options; ++i) b[l4 + 20 + i] = static_cast<std::uint8_t>(i == 0 ? 8 : 0x40 + i);
  for (std::size_t i = 0; i < s.payload; ++i) b[l4 + tcp + i] = static_cast<std::uint8_t>(s.fill + i);
  // Only TCP gets a checksum. For other protocols the field stays zero.
  if (s.protocol == 6) {
    // The pseudo-header is both addresses, which are 32 bytes at l3 + 8 for IPv6 or 8 bytes at l3
    // + 12 for IPv4, then protocol 6 and the TCP length. The segment is then summed with its
    // checksum field still zero.
    std::uint64_t sum =
        s.ipv6 ? ones_sum(std::span(b).subspan(l3 + 8, 32)) : ones_sum(std::span(b).subspan(l3 + 12, 8));
    sum = ones_sum(std::span(b).subspan(l4), sum + 6 + tcp + s.payload);
    put16(b, l4 + 16, static_cast<std::uint16_t>(~fold(sum)));
  }
  return b;
}

// The one's-complement check a receiver makes: the sum over the pseudo-header
// and the segment, checksum included, is all ones.
inline bool tcp_checksum_ok(const Bytes& f) {
  // IPv6 is recognised by EtherType. The TCP length is everything after the TCP header's start, so
  // the frame must have no trailing padding.
  const bool v6 = be16(f, 12) == 0x86DD;
  const std::size_t l3 = 14, l4 = v6 ? 54 : 34;
  const std::size_t length = f.size() - l4;
  std::uint64_t sum = v6 ? ones_sum(std::span(f).subspan(l3 + 8, 32)) : ones_sum(std::span(f).subspan(l3 + 12, 8));
  sum += 6 + length;
  sum = ones_sum(std::span(f).subspan(l4), sum);
  return fold(sum) == 0xFFFF;
}
inline bool ipv4_checksum_ok(const Bytes& f) { return fold(ones_sum(std::span(f).subspan(14, 20))) == 0xFFFF; }

// What the system does with a joined packet: the checksum from
// checksum_start on is completed.
inline Bytes as_system_takes(const std::vector<std::span<const std::uint8_t>>& parts) {
  Bytes all;
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  using namespace shared::offload;
  const auto header = read_header(std::span(all).first<kHeaderSize>());
  Bytes packet(all.begin() + kHeaderSize, all.end());
  if (header.flags & VirtioNetHeader::kNeedsChecksum) {
    const std::size_t field = header.checksum_start + header.checksum_offset;
    // The checksum field already holds the pseudo-header sum, so summing from checksum_start to
    // the end and complementing the result gives the final checksum.
    const auto value = static_cast<std::uint16_t>(~fold(ones_sum(std::span(packet).subspan(header.checksum_start))));
    put16(packet, field, value);
  }
  return packet;
}

inline shared::offload::VirtioNetHeader tso(const PacketSpec& s, std::uint16_t gso_size) {
  using shared::offload::VirtioNetHeader;
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gso_type = s.ipv6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4;
  h.gso_size = gso_size;
  h.checksum_start = static_cast<std::uint16_t>(s.ipv6 ? 54 : 34);
  h.checksum_offset = 16;
  // For example, IPv4 with 12 bytes of options gives 34 + 20 + 12 = 66.
  h.header_length = static_cast<std::uint16_t>(h.checksum_start + 20 + s.options);
  return h;
}

}  // namespace tcp_packets
