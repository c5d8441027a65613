/*
 * Implements the encoding primitives: fixed error texts and names, a Writer that either appends to
 * a vector or fills a fixed span, and a Reader that walks its input by position. A Writer's
 * failure is sticky and surfaces only through finish(), so a caller writes a whole value and
 * checks once. Each Reader call reports its error at once.
 */
#include "codec/codec.hpp"

#include <algorithm>

namespace codec {

std::string_view error_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::UnexpectedEnd: return "Hit the end of buffer, expected more data";
    case ErrorKind::BadVarint: return "Found a varint that didn't terminate within its maximum length";
    case ErrorKind::BadBool: return "Found a bool that wasn't 0 or 1";
    case ErrorKind::UnknownVariant: return "Found a malformed value: unknown variant index";
    case ErrorKind::UnknownChannelEnd: return "Found a channel end index with no attached channel end";
    case ErrorKind::BufferFull: return "The serialize buffer is full";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "Unknown encoding error";
}

std::string_view error_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::UnexpectedEnd: return "UnexpectedEnd";
    case ErrorKind::BadVarint: return "BadVarint";
    case ErrorKind::BadBool: return "BadBool";
    case ErrorKind::UnknownVariant: return "UnknownVariant";
    case ErrorKind::UnknownChannelEnd: return "UnknownChannelEnd";
    case ErrorKind::BufferFull: return "BufferFull";
  }
  return "Unknown";
}

// Writes seven bits at a time, low bits first, with 0x80 marking that more bytes follow; 300
// becomes 0xAC 0x02. Ten bytes cover all 64 bits.
void Writer::varint(std::uint64_t value) {
  std::uint8_t buffer[10];
  std::size_t n = 0;
  while (value >= 0x80) {
    buffer[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  buffer[n++] = static_cast<std::uint8_t>(value);
  raw(std::span<const std::uint8_t>(buffer, n));
}

void Writer::raw(std::span<const std::uint8_t> bytes) {
  // Once a write has not fit, later writes are dropped too, even small ones that would fit. So
  // finish() reports BufferFull instead of a value with a gap in it.
  if (overflow_) return;
  if (grow_ != nullptr) {
    grow_->insert(grow_->end(), bytes.begin(), bytes.end());
    used_ += bytes.size();
    return;
  }
  // used_ never exceeds the span's size, so this subtraction cannot wrap.
  if (bytes.size() > fixed_.size() - used_) {
    overflow_ = true;
    return;
  }
  std::copy(bytes.begin(), bytes.end(), fixed_.begin() + static_cast<std::ptrdiff_t>(used_));
  used_ += bytes.size();
}

Result<std::size_t> Writer::finish() const {
  if (overflow_) return std::unexpected(ErrorKind::BufferFull);
  return used_;
}

Result<std::uint8_t> Reader::u8() {
  if (position_ >= input_.size()) return std::unexpected(ErrorKind::UnexpectedEnd);
  return input_[position_++];
}

Result<bool> Reader::boolean() {
  auto byte = u8();
  if (!byte) return std::unexpected(byte.error());
  if (*byte > 1) return std::unexpected(ErrorKind::BadBool);
  return *byte == 1;
}

Result<std::uint64_t> Reader::varint(unsigned width_bits) {
  // Widths 16, 32 and 64 give 3, 5 and 10 bytes, with last-byte limits of 3, 15 and 1. A last byte
  // within its limit also has its continuation bit clear.
  const unsigned max_bytes = (width_bits + 6) / 7;
  const unsigned last_bits = width_bits - 7 * (max_bytes - 1);
  const std::uint8_t last_limit = static_cast<std::uint8_t>((1u << last_bits) - 1);
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    auto byte = u8();
    if (!byte) return std::unexpected(byte.error());
    if (i + 1 == max_bytes) {
      if (*byte > last_limit) return std::unexpected(ErrorKind::BadVarint);
      return value | (static_cast<std::uint64_t>(*byte) << (7 * i));
    }
    value |= static_cast<std::uint64_t>(*byte & 0x7F) << (7 * i);
    // Over-long forms such as 0x80 0x00 are accepted and read as 0.
    if ((*byte & 0x80) == 0) return value;
  }
  return std::unexpected(ErrorKind::BadVarint);
}

Result<std::uint16_t> Reader::varint_u16() {
  auto v = varint(16);
  if (!v) return std::unexpected(v.error());
  // The last-byte limit already keeps the value within 16 bits, so the cast drops nothing.
  return static_cast<std::uint16_t>(*v);
}

Result<std::uint32_t> Reader::varint_u32() {
  auto v = varint(32);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Result<std::uint64_t> Reader::varint_u64() { return varint(64); }

Result<std::span<const std::uint8_t>> Reader::raw(std::size_t count) {
  if (count > input_.size() - position_) return std::unexpected(ErrorKind::UnexpectedEnd);
  auto out = input_.subspan(position_, count);
  position_ += count;
  return out;
}

Result<std::span<const std::uint8_t>> Reader::bytes() {
  auto length = varint_u64();
  if (!length) return std::unexpected(length.error());
  // The length is checked before the cast to size_t, so a length larger than the input reports
  // UnexpectedEnd instead of being truncated.
  if (*length > input_.size() - position_) return std::unexpected(ErrorKind::UnexpectedEnd);
  return raw(static_cast<std::size_t>(*length));
}

}  // namespace codec
