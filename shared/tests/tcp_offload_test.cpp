// Table rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "shared/tcp_offload.hpp"

#include "tcp_packets.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace shared::offload;
using namespace tcp_packets;

// Runs a Segmenter over one packet and copies every frame it makes. Each frame is written into the
// same out buffer of max_frame bytes, so it must be copied before the next call to frame writes
// over it. If the Segmenter refuses, a test failure is recorded and no frames come back.
std::vector<Bytes> cut(const VirtioNetHeader& header, Bytes packet, std::size_t max_frame) {
  auto s = Segmenter::start(header, packet, max_frame);
  EXPECT_TRUE(s.has_value());
  std::vector<Bytes> frames;
  if (!s) return frames;
  Bytes out(max_frame);
  for (std::size_t i = 0; i < s->count(); ++i) {
    auto f = s->frame(i, out);
    frames.emplace_back(f.begin(), f.end());
  }
  return frames;
}

TEST(Segmenter, CutsLargeTcpPacketsIntoFramesWithTheirOwnHeadersAndSums) {
  struct Case {
    std::string name;
    PacketSpec spec;
    std::uint16_t mss;
    std::vector<std::size_t> payloads;  // per frame
  };
  // With 54 bytes of IPv4 headers, 1348 + 54 = 1402, which fits a 1414-byte frame. 3000 bytes of
  // payload split as 1348, 1348 and 304. IPv6 adds 20 header bytes and uses 1328: 3 × 1328 = 3984,
  // which leaves 16. A packet with no payload still yields one frame.
  const std::vector<Case> cases = {
      {"IPv4, a short last segment", {.flags = kAck | kPsh | kFin | kCwr, .payload = 3000}, 1348, {1348, 1348, 304}},
      {"IPv4 with timestamps", {.payload = 2 * 1336, .options = 12}, 1336, {1336, 1336}},
      {"IPv6", {.ipv6 = true, .flags = kAck | kPsh, .payload = 4000}, 1328, {1328, 1328, 1328, 16}},
      {"exactly one segment", {.payload = 1000}, 1348, {1000}},
      {"no payload", {.payload = 0}, 1348, {0}},
  };
  for (const auto& c : cases) {
    const Bytes packet = make_packet(c.spec);
    const auto frames = cut(tso(c.spec, c.mss), packet, 1414);
    ASSERT_EQ(frames.size(), c.payloads.size()) << c.name;
    // l4 is where the TCP header starts: 14 Ethernet bytes, then 20 bytes for IPv4 or 40 for IPv6.
    // headers adds the 20-byte TCP header and its options.
    const std::size_t l4 = c.spec.ipv6 ? 54 : 34, headers = l4 + 20 + c.spec.options;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Bytes& f = frames[i];
      const bool first = i == 0, last = i + 1 == frames.size();
      EXPECT_LE(f.size(), 1414u) << c.name;
      ASSERT_EQ(f.size(), headers + c.payloads[i]) << c.name << " frame " << i;
      // Every frame starts with the packet's Ethernet header, unchanged.
      EXPECT_TRUE(std::equal(f.begin(), f.begin() + 14, packet.begin())) << c.name;
      // Frame i carries the slice of the payload that starts after the bytes the earlier frames
      // carried.
      EXPECT_TRUE(std::equal(f.begin() + static_cast<long>(headers), f.end(),
                             packet.begin() + static_cast<long>(headers + offset)))
          << c.name << " frame " << i;
      // The sequence number moves on by the payload already sent. For example, the second frame of
      // the first case has seq + 1348.
      EXPECT_EQ(be32(f, l4 + 4), c.spec.seq + offset) << c.name;
      EXPECT_EQ(be32(f, l4 + 8), c.spec.ack) << c.name;
      // FIN and PSH only on the last frame, CWR only on the first.
      std::uint8_t flags = c.spec.flags;
      if (!last) flags = static_cast<std::uint8_t>(flags & ~(kFin | kPsh));
      if (!first) flags = static_cast<std::uint8_t>(flags & ~kCwr);
      EXPECT_EQ(f[l4 + 13], flags) << c.name << " frame " << i;
      EXPECT_TRUE(std::equal(f.begin() + static_cast<long>(l4 + 20), f.begin() + static_cast<long>(headers),
                             packet.begin() + static_cast<long>(l4 + 20)))
          << c.name << ": options";
      if (c.spec.ipv6) {
        // The IPv6 payload length leaves out the 40-byte IPv6 header, so it is the frame size
        // minus 54. The IPv4 total length counts its own header, so it is the frame size minus 14.
        // The IPv4 identification goes up by one per frame, starting from the packet's value.
        EXPECT_EQ(be16(f, 18), f.size() - 54) << c.name;
      } else {
        EXPECT_EQ(be16(f, 16), f.size() - 14) << c.name;
        EXPECT_EQ(be16(f, 18), static_cast<std::uint16_t>(c.spec.id + i)) << c.name;
        EXPECT_TRUE(ipv4_checksum_ok(f)) << c.name << " frame " << i;
      }
      EXPECT_TRUE(tcp_checksum_ok(f)) << c.name << " frame " << i;
      offset += c.payloads[i];
    }
  }
}

// A single frame that needs only its checksum finished must come out equal to the fully summed
// packet. It is finished in the caller's buffer, not copied into out.
TEST(Segmenter, CompletesTheSumOfAFrameAndLeavesOthersAsTheyAre) {
  // A frame whose TCP checksum the adapter left to us: the field holds the
  // pseudo-header's sum.
  Bytes frame = make_packet({.payload = 301});
  const Bytes finished = frame;
  ASSERT_TRUE(tcp_checksum_ok(finished));
  // The IPv4 pseudo-header is the two addresses at bytes 26 to 33, protocol 6 and the TCP length,
  // which is the frame size minus 34. The folded sum is stored without complementing it, at TCP
  // offset 16, which is byte 50.
  std::uint64_t pseudo = ones_sum(std::span(frame).subspan(26, 8)) + 6 + (frame.size() - 34);
  put16(frame, 50, fold(pseudo));
  VirtioNetHeader partial;
  partial.flags = VirtioNetHeader::kNeedsChecksum;
  partial.checksum_start = 34;
  partial.checksum_offset = 16;
  auto s = Segmenter::start(partial, frame, 1514);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->count(), 1u);
  Bytes out(1514);
  auto f = s->frame(0, out);
  EXPECT_EQ(Bytes(f.begin(), f.end()), finished);
  // The same data pointer shows the frame was changed where it lies.
  EXPECT_EQ(f.data(), frame.data());  // in place

  // Nothing asked: the frame passes untouched.
  Bytes arp(42, 0x11);
  // A zero header asks for neither checksum nor segmentation, so even 42 bytes that are not a real
  // packet come back byte for byte.
  auto plain = Segmenter::start(VirtioNetHeader{}, arp, 1514);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Bytes(plain->frame(0, out).begin(), plain->frame(0, out).end()), Bytes(42, 0x11));
}

TEST(Segmenter, RefusesWhatItCannotCut) {
  struct Case {
    std::string name;
    VirtioNetHeader header;
    Bytes packet;
    std::size_t max_frame;
    OffloadError error;
  };
  auto udp = make_packet({.protocol = 17});
  auto big = make_packet({.payload = 3000});
  // TCP starts at byte 34 in an IPv4 frame, so a checksum start of 30 does not match the headers.
  VirtioNetHeader bad_start = tso({}, 1348);
  bad_start.checksum_start = 30;
  // A segment size of zero cannot cut anything.
  VirtioNetHeader no_size = tso({}, 0);
  VirtioNetHeader udp_gso;
  // A gso_type other than the two TCP ones must be refused with BadHeader.
  udp_gso.gso_type = 3;
  VirtioNetHeader past_end;
  past_end.flags = VirtioNetHeader::kNeedsChecksum;
  // The packet is 14 + 20 + 20 + 40 = 94 bytes, and the field would sit at 100 + 16 = 116.
  past_end.checksum_start = 100;
  past_end.checksum_offset = 16;
  // With headers of 54 bytes, a segment of 1460 makes 1514-byte frames, over the 1414 limit. The
  // unsegmented packet of 3054 bytes is over 1514. Thirty bytes cannot hold even the headers,
  // which is reported as NotTcp.
  const std::vector<Case> cases = {
      {"UDP with TCP segmentation", tso({}, 1348), udp, 1514, OffloadError::NotTcp},
      {"IPv6 segmentation of an IPv4 packet", tso({.ipv6 = true}, 1348), big, 1514, OffloadError::NotTcp},
      {"checksum start not at TCP", bad_start, big, 1514, OffloadError::BadHeader},
      {"no segment size", no_size, big, 1514, OffloadError::BadHeader},
      {"UDP segmentation (never asked for)", udp_gso, big, 1514, OffloadError::BadHeader},
      {"checksum field past the end", past_end, make_packet({.payload = 40}), 1514, OffloadError::BadHeader},
      {"a segment larger than a frame", tso({}, 1460), big, 1414, OffloadError::SegmentTooLarge},
      {"a frame larger than a frame", VirtioNetHeader{}, big, 1514, OffloadError::SegmentTooLarge},
      {"too short for its headers", tso({}, 1348), Bytes(30, 0), 1514, OffloadError::NotTcp},
  };
  for (auto c : cases) {
    auto s = Segmenter::start(c.header, c.packet, c.max_frame);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
}

// Parallel vectors with one entry per unit the Coalescer planned.
struct Plan {
  // Per unit: how many frames it holds and the packet the system takes.
  std::vector<std::size_t> counts;
  std::vector<Bytes> packets;
  std::vector<VirtioNetHeader> headers;
};

// Plans units over the frames. For each unit it gathers the unit's parts, reads the virtio header
// from the first kHeaderSize bytes of the first part, and finishes the packet as the system would.
Plan coalesce(const std::vector<Bytes>& frames) {
  std::vector<std::span<const std::uint8_t>> views(frames.begin(), frames.end());
  Coalescer c;
  c.plan(views);
  Plan p;
  std::vector<std::span<const std::uint8_t>> parts;
  for (std::size_t i = 0; i < c.units(); ++i) {
    c.unit(i, parts);
    p.counts.push_back(c.frames_in(i));
    p.headers.push_back(read_header(parts[0].first<kHeaderSize>()));
    p.packets.push_back(as_system_takes(parts));
  }
  return p;
}

// 5000 bytes of payload: 3 × 1336 = 4008 leaves 992, and 3 × 1316 = 3948 leaves 1052, so both cuts
// make four frames, which must be joined into one unit.
TEST(Coalescer, JoinsTheSegmentsOfAFlowBackIntoThePacketTheyCameFrom) {
  for (bool ipv6 : {false, true}) {
    const PacketSpec spec{.ipv6 = ipv6, .flags = kAck | kPsh, .payload = 5000, .options = 12};
    const Bytes packet = make_packet(spec);
    const std::uint16_t mss = ipv6 ? 1316 : 1336;
    const auto frames = cut(tso(spec, mss), packet, 1414);
    ASSERT_EQ(frames.size(), 4u);
    const auto plan = coalesce(frames);
    ASSERT_EQ(plan.counts, std::vector<std::size_t>{4}) << ipv6;
    const Bytes& joined = plan.packets[0];
    ASSERT_EQ(joined.size(), packet.size()) << ipv6;
    // The packet as it was, IPv4 identification and checksums aside.
    Bytes expected = packet;
    EXPECT_TRUE(tcp_checksum_ok(joined)) << ipv6;
    if (!ipv6) {
      EXPECT_TRUE(ipv4_checksum_ok(joined));
      EXPECT_EQ(be16(joined, 16), packet.size() - 14);
    } else {
      EXPECT_EQ(be16(joined, 18), packet.size() - 54);
    }
    const std::size_t l4 = ipv6 ? 54 : 34;
    // The TCP header must match except for the checksum at offsets 16 and 17. The first range
    // covers ports, sequence, acknowledgement, flags and window. The second runs from the urgent
    // pointer through the options and payload, so the PSH of the last segment is kept.
    EXPECT_TRUE(std::equal(joined.begin() + static_cast<long>(l4), joined.begin() + static_cast<long>(l4 + 16),
                           packet.begin() + static_cast<long>(l4)));
    EXPECT_TRUE(std::equal(joined.begin() + static_cast<long>(l4 + 18), joined.end(),
                           packet.begin() + static_cast<long>(l4 + 18)));
    const auto& h = plan.headers[0];
    EXPECT_EQ(h.gso_type, ipv6 ? VirtioNetHeader::kGsoTcpV6 : VirtioNetHeader::kGsoTcpV4);
    EXPECT_EQ(h.gso_size, mss);
    EXPECT_EQ(h.checksum_start, l4);
    EXPECT_EQ(h.checksum_offset, 16);
    // 20 bytes of TCP header plus 12 bytes of options.
    EXPECT_EQ(h.header_length, l4 + 32);
    EXPECT_EQ(h.flags, VirtioNetHeader::kNeedsChecksum);
  }
}

TEST(Coalescer, KeepsApartWhatMayNotBeJoined) {
  auto seg = [](PacketSpec s) { return make_packet(s); };
  const PacketSpec a{.payload = 1000};
  auto at = [](PacketSpec s, std::uint32_t seq) {
    s.seq = seq;
    return s;
  };
  PacketSpec other = a;
  other.source_port = 40001;
  struct Case {
    std::string name;
    std::vector<Bytes> frames;
    std::vector<std::size_t> counts;  // frames per written unit, in order
  };
  PacketSpec options_a = a, options_b = a;
  options_a.options = options_b.options = 12;
  options_b.fill = 9;
  Bytes different_options = make_packet(at(options_b, 2000));
  different_options[34 + 23] ^= 1;  // a timestamp changed
  PacketSpec other_ack = at(a, 2000);
  other_ack.ack = 78;
  PacketSpec pushed = a;
  pushed.flags = kAck | kPsh;
  PacketSpec fin = at(a, 2000);
  fin.flags = kAck | kFin;
  PacketSpec syn = a;
  syn.flags = kSyn;
  PacketSpec short_one = at(a, 2000);
  short_one.payload = 10;
  PacketSpec pure_ack = a;
  pure_ack.payload = 0;
  const Bytes arp(42, 0x33);
  // Segment a covers sequence numbers 1000 to 1999, so a segment at 2000 follows it and one at
  // 2500 leaves a gap. A segment with PSH, or a short one, may end a unit but never has later
  // segments joined behind it. Units come out in the order of their first frames, so an ARP frame
  // between segments of one flow comes after that flow's unit.
  const std::vector<Case> cases = {
      {"three in a row", {seg(a), seg(at(a, 2000)), seg(at(a, 3000))}, {3}},
      {"a gap in the sequence", {seg(a), seg(at(a, 2500))}, {1, 1}},
      {"another acknowledgement", {seg(a), seg(other_ack)}, {1, 1}},
      {"options that differ", {seg(options_a), different_options}, {1, 1}},
      {"PSH ends the packet", {seg(pushed), seg(at(a, 2000))}, {1, 1}},
      {"PSH on the last is kept in", {seg(a), seg(at(pushed, 2000)), seg(at(a, 3000))}, {2, 1}},
      {"FIN passes on its own", {seg(a), seg(fin)}, {1, 1}},
      {"SYN passes on its own", {seg(syn)}, {1}},
      {"a short segment ends the packet", {seg(a), seg(short_one), seg(at(a, 2010))}, {2, 1}},
      {"pure ACKs pass on their own", {seg(pure_ack), seg(pure_ack)}, {1, 1}},
      {"non-TCP frames pass on their own and do not break a flow", {seg(a), arp, seg(at(a, 2000))}, {2, 1}},
      {"two flows interleaved", {seg(a), seg(other), seg(at(a, 2000)), seg(at(other, 2000))}, {2, 2}},
      {"a UDP datagram", {make_packet({.protocol = 17})}, {1}},
  };
  for (const auto& c : cases) {
    const auto plan = coalesce(c.frames);
    EXPECT_EQ(plan.counts, c.counts) << c.name;
    // A unit of one frame is the frame as it came, behind a zero header.
    for (std::size_t u = 0; u < plan.counts.size(); ++u) {
      // A unit of one frame carries a zero header and needs no work from the system.
      if (plan.counts[u] != 1) continue;
      EXPECT_EQ(plan.headers[u], VirtioNetHeader{}) << c.name;
    }
  }
  // The frames of each flow keep their order.
  const auto interleaved = coalesce({seg(a), seg(other), seg(at(a, 2000)), seg(at(other, 2000))});
  // The source port at byte 34 tells the two flows apart.
  EXPECT_EQ(be16(interleaved.packets[0], 34), 40000);
  EXPECT_EQ(be16(interleaved.packets[1], 34), 40001);
}

// At 1000 bytes the run stops at 64 segments, although 65 would fit in the bytes. At 1400 bytes,
// 46 × 1400 + 40 = 64440 fits but 47 segments would make 65840, over 65535, so 46 is the most.
TEST(Coalescer, StopsAtTheLargestPacketAndSegmentCount) {
  std::vector<Bytes> frames;
  for (std::uint32_t i = 0; i < 70; ++i) frames.push_back(make_packet({.seq = 1000 + i * 1000, .payload = 1000}));
  auto plan = coalesce(frames);
  // 65535 bytes of IP packet hold 65 payloads of 1000 bytes.
  EXPECT_EQ(plan.counts, (std::vector<std::size_t>{64, 6}));
  frames.clear();
  for (std::uint32_t i = 0; i < 50; ++i) frames.push_back(make_packet({.seq = 1000 + i * 1400, .payload = 1400}));
  plan = coalesce(frames);
  EXPECT_EQ(plan.counts, (std::vector<std::size_t>{46, 4}));
  for (const auto& p : plan.packets) EXPECT_LE(p.size(), 14u + Coalescer::kMaxPacket);
}

}  // namespace
