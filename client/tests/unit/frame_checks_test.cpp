/*
 * Tests two TAP helpers: the read-buffer size derived from the adapter's MTU, and the check that
 * sorts an outgoing frame by its length and source address. The buffer is 18 bytes larger than the
 * MTU, and a failed MTU query is sized as if the MTU were 1500. A frame shorter than 12 bytes is
 * TooShort. Otherwise only bytes 6 to 11, the Ethernet source, are compared with the adapter's own
 * address.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/tap_device.hpp"

namespace {

// The adapter's own address. The frame helper copies it into bytes 6 to 11.
const tap_windows::MacAddress kOwn{{0x00, 0xFF, 0x3A, 0x12, 0x34, 0x56}};

TEST(FrameChecks, ReadBufferHoldsTheLargestFrame) {
  // MTU plus 18: 1500 gives 1518 and 1400 gives 1418.
  EXPECT_EQ(client::tap_read_buffer_size(1500u), 1518u);
  EXPECT_EQ(client::tap_read_buffer_size(1400u), 1418u);
  // MTU unknown: 1500.
  const std::expected<std::uint32_t, platform::IoError> failed =
      std::unexpected(platform::IoError::from_win32_hresult(1));
  EXPECT_EQ(client::tap_read_buffer_size(failed), 1518u);
  // A full-size frame at the usual MTU fits whole.
  EXPECT_GE(client::tap_read_buffer_size(1500u), 1514u);
}

TEST(FrameChecks, OnlyTheAdaptersOwnFramesOfTwelveBytesOrMoreTravel) {
  // The fill byte 0xEE also lands in the source field whenever the address is not copied, so a
  // 60-byte frame built with own_source false is a foreign source and not a short frame.
  auto frame = [](std::size_t length, bool own_source) {
    std::vector<std::uint8_t> f(length, 0xEE);
    if (length >= 12 && own_source) std::copy(kOwn.bytes.begin(), kOwn.bytes.end(), f.begin() + 6);
    return f;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> frame;
    client::OutgoingFrame expected;
  };
  const std::vector<Case> cases = {
      {"11 bytes", frame(11, true), client::OutgoingFrame::TooShort},
      {"empty", frame(0, true), client::OutgoingFrame::TooShort},
      {"12 bytes, own source", frame(12, true), client::OutgoingFrame::Send},
      {"13 bytes, own source", frame(13, true), client::OutgoingFrame::Send},
      {"full size, own source", frame(1514, true), client::OutgoingFrame::Send},
      {"another station's source", frame(60, false), client::OutgoingFrame::ForeignSource},
  };
  // Each case's name is streamed into its failure message, so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(client::check_outgoing_frame(c.frame, kOwn), c.expected) << c.name;

  // Only the source is compared: a destination equal to the adapter's
  // address changes nothing, one differing byte of the source does.
  auto f = frame(60, true);
  // Bytes 0 to 5, the destination, now also hold the adapter's address.
  std::copy(kOwn.bytes.begin(), kOwn.bytes.end(), f.begin());
  EXPECT_EQ(client::check_outgoing_frame(f, kOwn), client::OutgoingFrame::Send);
  // Byte 11 is the last byte of the source, so flipping one bit there is enough to make the source
  // foreign.
  f[11] ^= 1;
  EXPECT_EQ(client::check_outgoing_frame(f, kOwn), client::OutgoingFrame::ForeignSource);
}

}  // namespace
