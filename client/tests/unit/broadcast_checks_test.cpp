// Table rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/windows_broadcast.hpp"

namespace {

using platform::Ipv4Octets;

// Passed as the adapter's own address; the default source differs from it, so datagrams pass the
// own-address check.
constexpr Ipv4Octets kOwn{198, 18, 7, 1};
constexpr Ipv4Octets kLocal{127, 0, 0, 1};

// The IHL, total length and real header size can be set apart, so a header can describe a layout
// it does not have.
struct DatagramSpec {
  std::size_t header_words = 5;               // the IHL field
  std::optional<std::uint16_t> total_length;  // default: the real length
  std::uint8_t ttl = 64;
  Ipv4Octets source = kLocal;
  Ipv4Octets destination = platform::kIpv4Broadcast;
  // With the defaults the datagram is 20 + 13 = 33 bytes.
  std::size_t udp_bytes = 13;     // header and data
  std::size_t header_bytes = 20;  // bytes actually in front of the UDP part
};

// Zero-filled except for version 4 with the IHL, total length, TTL, protocol 17, the two addresses
// and the UDP bytes.
std::vector<std::uint8_t> make_datagram(const DatagramSpec& spec) {
  std::vector<std::uint8_t> d(spec.header_bytes + spec.udp_bytes, 0);
  d[0] = static_cast<std::uint8_t>(0x40 | spec.header_words);
  const std::uint16_t total = spec.total_length.value_or(static_cast<std::uint16_t>(d.size()));
  d[2] = static_cast<std::uint8_t>(total >> 8);
  d[3] = static_cast<std::uint8_t>(total & 0xFF);
  d[8] = spec.ttl;
  d[9] = 17;
  std::copy(spec.source.begin(), spec.source.end(), d.begin() + 12);
  std::copy(spec.destination.begin(), spec.destination.end(), d.begin() + 16);
  // UDP bytes get a running pattern 0x30 + i, so ports, length and data are distinguishable.
  for (std::size_t i = 0; i < spec.udp_bytes; ++i) d[spec.header_bytes + i] = static_cast<std::uint8_t>(0x30 + i);
  // Ports are written only when there are at least 4 UDP bytes; every accepted case has 8 or more,
  // so all of them carry 5353 and 8080.
  if (spec.udp_bytes >= 4) {
    d[spec.header_bytes + 0] = 0x14;  // source port 5353
    d[spec.header_bytes + 1] = 0xE9;
    d[spec.header_bytes + 2] = 0x1F;  // destination port 8080
    d[spec.header_bytes + 3] = 0x90;
  }
  return d;
}

// received_bytes shortens the span handed to the parser, or grows the buffer with zeros when it is
// larger.
struct Case {
  std::string name;
  DatagramSpec spec;
  std::size_t received_bytes;             // 0: all of it
  std::optional<std::size_t> udp_length;  // nullopt: dropped
};

// Traces: IHL 3 with total 21 gives header 12, UDP at 20, length 9. Also, a 60-byte datagram
// received as 32 bytes keeps only the 12 UDP bytes present.
TEST(BroadcastChecks, AppliesEveryCheckInItsOrder) {
  const std::vector<Case> cases = {
      {"plain local limited broadcast", {}, 0, 13},
      {"19 bytes", {.udp_bytes = 0}, 19, std::nullopt},
      {"UDP part of 7 bytes", {.udp_bytes = 7}, 0, std::nullopt},
      {"UDP part of exactly 8 bytes", {.udp_bytes = 8}, 0, 8},
      {"header length 3: UDP still at byte 20, length total minus 12",
       {.header_words = 3, .total_length = 12 + 9},
       0,
       9},
      {"header length 15 reaching past the datagram", {.header_words = 15}, 0, std::nullopt},
      {"header longer than 20: options skipped", {.header_words = 6, .udp_bytes = 10, .header_bytes = 24}, 0, 10},
      {"total length below the header length", {.total_length = 16}, 0, std::nullopt},
      {"total length past the received size is cut", {.total_length = 1000}, 0, 13},
      {"received size cuts the UDP part", {.udp_bytes = 40}, 20 + 12, 12},
      {"directed broadcast", {.destination = {192, 168, 1, 255}}, 0, std::nullopt},
      {"unicast", {.destination = {198, 18, 7, 2}}, 0, std::nullopt},
      {"TTL 1", {.ttl = 1}, 0, std::nullopt},
      {"TTL 2", {.ttl = 2}, 0, 13},
      {"sent from the adapter's own address", {.source = kOwn}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto datagram = make_datagram(c.spec);
    std::span<std::uint8_t> received(datagram);
    if (c.received_bytes != 0) received = received.first(std::min(c.received_bytes, datagram.size()));
    if (c.received_bytes > datagram.size()) {
      // Resizing can move the buffer, so the span is taken again from the grown vector.
      datagram.resize(c.received_bytes);
      received = datagram;
    }
    auto parsed = client::parse_relayable_broadcast(received, kOwn);
    ASSERT_EQ(parsed.has_value(), c.udp_length.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->udp.size(), *c.udp_length) << c.name;
    // The UDP part must start inside the received buffer at max(20, 4 × IHL), for example 24 for
    // IHL 6.
    EXPECT_EQ(parsed->udp.data(), received.data() + std::max<std::size_t>(20, 4 * c.spec.header_words)) << c.name;
    EXPECT_EQ(parsed->source, c.spec.source) << c.name;
    EXPECT_EQ(parsed->ttl, c.spec.ttl) << c.name;
    EXPECT_EQ(parsed->source_port, 5353) << c.name;
    EXPECT_EQ(parsed->destination_port, 8080) << c.name;
  }
}

// The receiver's check: the one's-complement sum over the pseudo-header and
// the UDP part, checksum included, is all ones.
bool receiver_accepts(std::span<const std::uint8_t> udp, Ipv4Octets source, Ipv4Octets destination) {
  // Sums the stored checksum along with everything else, so a correct checksum folds to 0xFFFF.
  std::uint32_t sum = 0;
  auto add = [&](std::uint8_t hi, std::uint8_t lo) { sum += static_cast<std::uint32_t>((hi << 8) | lo); };
  add(source[0], source[1]);
  add(source[2], source[3]);
  add(destination[0], destination[1]);
  add(destination[2], destination[3]);
  add(0, 17);
  // Uses the span size as the UDP length, just as udp_checksum does.
  add(static_cast<std::uint8_t>(udp.size() >> 8), static_cast<std::uint8_t>(udp.size() & 0xFF));
  for (std::size_t i = 0; i < udp.size(); i += 2) add(udp[i], i + 1 < udp.size() ? udp[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

TEST(BroadcastChecks, ChecksumIsRecomputedForTheNewSource) {
  // Reference value worked out independently for this datagram.
  std::vector<std::uint8_t> udp = {0x14, 0xE9, 0x14, 0xE9, 0x00, 0x0D, 0xBE, 0xEF, 'h', 'e', 'l', 'l', 'o'};
  // The 0xBEEF already in bytes 6 and 7 is skipped by udp_checksum, so it does not change this
  // value.
  EXPECT_EQ(client::udp_checksum(udp, kOwn, platform::kIpv4Broadcast), 0xC51C);

  client::rewrite_udp_checksum(udp, kOwn, platform::kIpv4Broadcast);
  EXPECT_EQ(udp[6], 0xC5);
  EXPECT_EQ(udp[7], 0x1C);
  // Accepting the rewritten datagram shows the stored bytes complement the rest of the sum.
  EXPECT_TRUE(receiver_accepts(udp, kOwn, platform::kIpv4Broadcast));
  // Ports, length and data are untouched.
  EXPECT_EQ(udp[0], 0x14);
  EXPECT_EQ(udp[5], 0x0D);
  EXPECT_EQ(udp[12], 'o');

  // Even length, and a cut datagram whose length field says more than it holds.
  for (std::size_t length : {8u, 64u, 301u}) {
    // Lengths 8 and 64 are even and 301 is odd, which exercises the zero-padded last byte. Bytes 4
    // and 5 claim 1500, which neither sum reads.
    std::vector<std::uint8_t> part(length);
    for (std::size_t i = 0; i < length; ++i) part[i] = static_cast<std::uint8_t>(i * 7 + 3);
    part[4] = 0x05;
    part[5] = 0xDC;  // claims 1500 bytes
    client::rewrite_udp_checksum(part, kOwn, platform::kIpv4Broadcast);
    EXPECT_TRUE(receiver_accepts(part, kOwn, platform::kIpv4Broadcast)) << length;
  }
}

}  // namespace
