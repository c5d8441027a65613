#pragma once
// The compact binary encoding shared by the tunnel datagrams and the
// app-service messages: fields concatenated in declaration order, unsigned
// LEB128 varints, enum values as their variant index, byte sequences with a
// varint length, fixed arrays raw. Bytes after a complete value are ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace codec {

enum class ErrorKind {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  UnknownVariant,
  UnknownChannelEnd,
  BufferFull,
};

// Fixed texts, e.g. "Hit the end of buffer, expected more data".
std::string_view error_text(ErrorKind kind);
// Debug names, e.g. "UnexpectedEnd".
std::string_view error_name(ErrorKind kind);

template <typename T>
using Result = std::expected<T, ErrorKind>;

// Bytes the shortest varint of `value` takes (1 to 10).
constexpr std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

class Writer {
 public:
  // Writes into a fixed buffer; running out of room makes finish() report BufferFull.
  explicit Writer(std::span<std::uint8_t> buffer) : fixed_(buffer) {}
  // Appends to a growable buffer.
  explicit Writer(std::vector<std::uint8_t>& out) : grow_(&out) {}

  void u8(std::uint8_t value) { raw(std::span<const std::uint8_t>(&value, 1)); }
  void boolean(bool value) { u8(value ? 1 : 0); }
  void varint(std::uint64_t value);
  void raw(std::span<const std::uint8_t> bytes);
  // A byte sequence: its length as a varint, then the bytes.
  void bytes(std::span<const std::uint8_t> bytes) {
    varint(bytes.size());
    raw(bytes);
  }

  // Bytes written so far, or BufferFull when a write did not fit.
  Result<std::size_t> finish() const;

 private:
  std::span<std::uint8_t> fixed_;
  std::vector<std::uint8_t>* grow_ = nullptr;
  std::size_t used_ = 0;
  bool overflow_ = false;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

  Result<std::uint8_t> u8();
  // 0 or 1; anything else is BadBool.
  Result<bool> boolean();
  // Varints of a given width: at most 3, 5 or 10 bytes, the last allowed
  // byte holding no bits beyond the width.
  Result<std::uint16_t> varint_u16();
  Result<std::uint32_t> varint_u32();
  Result<std::uint64_t> varint_u64();
  // Exactly `count` raw bytes.
  Result<std::span<const std::uint8_t>> raw(std::size_t count);
  template <std::size_t N>
  Result<std::array<std::uint8_t, N>> array() {
    auto bytes = raw(N);
    if (!bytes) return std::unexpected(bytes.error());
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
    return out;
  }
  // A byte sequence: a length varint (up to 10 bytes), then that many bytes.
  Result<std::span<const std::uint8_t>> bytes();

  std::size_t position() const { return position_; }
  std::span<const std::uint8_t> remaining() const { return input_.subspan(position_); }

 private:
  Result<std::uint64_t> varint(unsigned width_bits);

  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
};

}  // namespace codec
