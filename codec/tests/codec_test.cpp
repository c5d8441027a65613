/*
 * Checks the codec's varint width limits, its shortest varint output and round trips,
 * length-prefixed byte sequences and bools, and the fixed buffer's BufferFull report.
 */
#include "codec/codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using codec::ErrorKind;
using codec::Reader;
using codec::Writer;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct VarintCase {
  const char* name;
  unsigned width;
  Bytes input;
  std::optional<std::uint64_t> value;  // nullopt: BadVarint / UnexpectedEnd expected
  ErrorKind error = ErrorKind::BadVarint;
};

// Widens each width's result to uint64_t so cases of every width can share one table.
std::expected<std::uint64_t, ErrorKind> read(unsigned width, Reader& r) {
  switch (width) {
    case 16: {
      auto v = r.varint_u16();
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    case 32: {
      auto v = r.varint_u32();
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    default: return r.varint_u64();
  }
}

TEST(Codec, VarintLimitsPerWidth) {
  // For u16 max, two bytes of 0x7F bits give 16383 and a third byte of 3 adds 3<<14, making 65535;
  // a third byte of 4 would need a 17th bit. For u64, nine bytes carry 63 bits, so the tenth byte
  // may hold only 1.
  const VarintCase cases[] = {
      {"zero", 32, {0x00}, 0},
      {"over-long zero", 32, {0x80, 0x00}, 0},
      {"over-long five bytes", 32, {0x80, 0x80, 0x80, 0x80, 0x00}, 0},
      {"u32 max", 32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu},
      {"u32 fifth byte 0x10", 32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt},
      {"u32 never ends", 32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {"u16 max", 16, {0xFF, 0xFF, 0x03}, 65535},
      {"u16 third byte 4", 16, {0xFF, 0xFF, 0x04}, std::nullopt},
      {"u64 tenth byte 1", 64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, UINT64_MAX},
      {"u64 tenth byte 2", 64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, std::nullopt},
      {"ends inside", 32, {0x80}, std::nullopt, ErrorKind::UnexpectedEnd},
      {"empty", 32, {}, std::nullopt, ErrorKind::UnexpectedEnd},
  };
  // Each failure must be of the expected kind, which is BadVarint unless a case names
  // UnexpectedEnd.
  for (const auto& c : cases) {
    Reader reader(c.input);
    auto got = read(c.width, reader);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.value) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(Codec, WriterEmitsShortestVarintAndRoundTrips) {
  for (std::uint64_t v : std::initializer_list<std::uint64_t>{0, 1, 127, 128, 16383, 16384, 0xFFFFFFFF, UINT64_MAX}) {
    Bytes out;
    Writer w(out);
    w.varint(v);
    // The values straddle byte boundaries: 127 and 128, and 16383 and 16384, each pair crossing
    // into one more byte.
    EXPECT_EQ(out.size(), codec::varint_size(v)) << v;
    Reader r(out);
    EXPECT_EQ(r.varint_u64().value(), v);
  }
  Bytes out;
  Writer(out).varint(0xFFFFFFFF);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(Codec, ByteSequencesAndBools) {
  Bytes out;
  Writer w(out);
  w.bytes(Bytes{1, 2, 3});
  w.boolean(true);
  // The length 3, then the three bytes, then 1 for true.
  ASSERT_EQ(out, (Bytes{3, 1, 2, 3, 1}));

  Reader r(out);
  auto seq = r.bytes();
  ASSERT_TRUE(seq);
  EXPECT_EQ(Bytes(seq->begin(), seq->end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(r.boolean().value(), true);

  // The length says 4, but only 3 bytes follow.
  Bytes too_long{4, 1, 2, 3};
  EXPECT_EQ(Reader(too_long).bytes().error(), ErrorKind::UnexpectedEnd);
  Bytes bad_bool{2};
  EXPECT_EQ(Reader(bad_bool).boolean().error(), ErrorKind::BadBool);
}

TEST(Codec, FixedBufferReportsBufferFull) {
  std::uint8_t storage[3];
  Writer w(storage);
  w.raw(Bytes{1, 2});
  EXPECT_EQ(w.finish().value(), 2u);
  // One byte of room is left, so the two-byte write is dropped whole and the earlier count of 2
  // gives way to BufferFull.
  w.raw(Bytes{3, 4});
  EXPECT_EQ(w.finish().error(), ErrorKind::BufferFull);
  EXPECT_EQ(codec::error_text(ErrorKind::BufferFull), "The serialize buffer is full");
}

}  // namespace
