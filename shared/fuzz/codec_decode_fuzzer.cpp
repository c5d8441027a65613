// Decodes arbitrary bytes as both message enums and drives the reader's
// primitives in an order the input chooses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/codec.hpp"
#include "shared/tunnel.hpp"

namespace {

// Aborting turns any broken expectation into a crash that the fuzzer records together with its
// input.
void check(bool condition) {
  if (!condition) std::abort();
}

template <typename Message>
void round_trip(std::span<const std::uint8_t> input) {
  // Input that does not decode as Message is not a finding; only what decodes gets checked.
  auto decoded = shared::decode<Message>(input);
  if (!decoded) return;
  std::vector<std::uint8_t> encoded;
  codec::Writer writer(encoded);
  shared::encode(*decoded, writer);
  // finish reports how many bytes were written, which must match the buffer the writer filled, and
  // encoded_size must predict that count without writing.
  auto written = writer.finish();
  check(written.has_value() && *written == encoded.size());
  check(encoded.size() == shared::encoded_size(*decoded));
  // The encoder writes the shortest form, never longer than what was read.
  check(encoded.size() <= input.size());
  // Decoding what was written must give back an equal message, so decode and encode agree both
  // ways.
  auto again = shared::decode<Message>(encoded);
  check(again.has_value() && *again == *decoded);
}

void drive_reader(std::span<const std::uint8_t> input) {
  codec::Reader reader(input);
  std::size_t last = 0;
  for (;;) {
    // Each step starts with one op byte; the loop ends when the input runs out or an op fails.
    auto op = reader.u8();
    if (!op) break;
    bool ok = true;
    std::uint64_t value = 0;
    bool has_value = false;
    // Seven ops share the byte. For example, 45 % 7 = 3 selects a bytes read, and 40 % 7 = 5
    // selects a raw read of 40 / 7 = 5 bytes.
    switch (*op % 7) {
      case 0: {
        auto v = reader.varint_u16();
        ok = v.has_value();
        if (ok) value = *v, has_value = true;
        break;
      }
      case 1: {
        auto v = reader.varint_u32();
        ok = v.has_value();
        if (ok) value = *v, has_value = true;
        break;
      }
      case 2: {
        auto v = reader.varint_u64();
        ok = v.has_value();
        if (ok) value = *v, has_value = true;
        break;
      }
      case 3: ok = reader.bytes().has_value(); break;
      case 4: ok = reader.boolean().has_value(); break;
      case 5: ok = reader.raw(*op / 7).has_value(); break;
      default: ok = reader.array<16>().has_value(); break;
    }
    // This is checked after failed reads too: the position never moves back and never passes the
    // end of the input.
    check(reader.position() >= last && reader.position() <= input.size());
    last = reader.position();
    // Any integer a varint read returned, widened to 64 bits, must re-encode to varint_size bytes
    // and decode back to itself.
    if (has_value) {
      std::vector<std::uint8_t> out;
      codec::Writer writer(out);
      writer.varint(value);
      check(out.size() == codec::varint_size(value));
      codec::Reader back(out);
      auto v = back.varint_u64();
      check(v.has_value() && *v == value);
    }
    if (!ok) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  round_trip<shared::ToClientMessages>(input);
  round_trip<shared::ToServerMessages>(input);
  drive_reader(input);
  return 0;
}
