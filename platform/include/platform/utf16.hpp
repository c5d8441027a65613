/*
 * Converts text between UTF-8 and UTF-16 using only two primitives: next_code_point decodes one
 * UTF-8 sequence and append_utf8 encodes one code point. Every public function is a loop over one
 * of them. Bad UTF-8 becomes U+FFFD both on the way to UTF-16 and in utf8_lossy. decode16 either
 * refuses an unpaired surrogate or replaces it, depending on its lossy flag.
 */
#pragma once
// UTF-16 text as the Windows calls take it, to and from UTF-8. Header-only:
// every platform implementation (host and fake) uses it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace utf16_detail {

// Picks 1 to 4 bytes by range. For example, U+00E9 is below 0x800, so it gives 0xC0|0x03 = 0xC3
// and then 0x80|0x29 = 0xA9. No surrogate or range check is made; callers here pass only decoded
// code points or 0xFFFD.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at `i`; the length of the longest valid prefix
// (at least 1) is consumed when the sequence is invalid, as WHATWG decoders do.
inline char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  auto b0 = static_cast<std::uint8_t>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t need = 0;
  char32_t cp = 0;
  // lo and hi bound only the second byte. E0 needs A0 or more, which rejects overlong forms. ED
  // stops at 9F, which excludes surrogates. F0 needs 90 and F4 stops at 8F, which keeps the result
  // at or below U+10FFFF. The loop widens the bounds again for later bytes.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80..C1 and F5..FF never start a valid sequence, so only this one byte is consumed.
    ++i;
    valid = false;
    return 0xFFFD;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      // The input ended mid-sequence, so everything read so far is consumed as a single U+FFFD.
      i = j;
      valid = false;
      return 0xFFFD;
    }
    auto b = static_cast<std::uint8_t>(s[j]);
    if (b < lo || b > hi) {
      // i stops on the bad byte, not past it, so the next call decodes that byte afresh. For
      // example, E2 82 41 yields U+FFFD and then 'A'.
      i = j;
      valid = false;
      return 0xFFFD;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace utf16_detail

inline std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    bool valid = true;
    char32_t cp = utf16_detail::next_code_point(utf8, i, valid);
    // A code point above the BMP becomes a pair. U+1F600 less 0x10000 is 0xF600, which gives
    // 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace utf16_detail {
inline std::optional<std::string> decode16(std::u16string_view utf16, bool lossy) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    // Only a high surrogate followed by a low one is combined, and both units are consumed. A high
    // surrogate at the end, or one before any other unit, falls to the lone-surrogate branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      utf16_detail::append_utf8(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (!lossy) return std::nullopt;
      utf16_detail::append_utf8(out, 0xFFFD);
    } else {
      utf16_detail::append_utf8(out, u);
    }
  }
  return out;
}
}  // namespace utf16_detail

inline std::optional<std::string> from_utf16(std::u16string_view utf16) { return utf16_detail::decode16(utf16, false); }

// decode16 has no nullopt path when lossy is true, so the dereference always has a value.
inline std::string from_utf16_lossy(std::u16string_view utf16) { return *utf16_detail::decode16(utf16, true); }

inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = true;
    std::size_t start = i;
    char32_t cp = utf16_detail::next_code_point(bytes, i, valid);
    // Valid sequences are copied byte for byte, and each invalid run becomes the three bytes of
    // U+FFFD.
    if (valid)
      out.append(bytes.substr(start, i - start));
    else
      utf16_detail::append_utf8(out, cp);
  }
  return out;
}

inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool valid = true;
    utf16_detail::next_code_point(bytes, i, valid);
    if (!valid) return false;
  }
  return true;
}

inline std::size_t u16_length(const char16_t* text) {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// The same conversions under the names the registry and adapter layers use.
// Invalid UTF-8 becomes U+FFFD; an unpaired surrogate gives none.
inline std::optional<std::string> utf16_to_utf8(std::u16string_view utf16) { return from_utf16(utf16); }
inline std::u16string utf8_to_utf16(std::string_view utf8) { return to_utf16(utf8); }

}  // namespace platform
