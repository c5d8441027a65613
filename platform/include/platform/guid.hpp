#pragma once
// GUID and COM's GUID-to-text conversion.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

// {4D36E972-E325-11CE-BFC1-08002BE10318}: the network adapter device class.
inline constexpr Guid GUID_DEVCLASS_NET{0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Characters of the braced form, without the terminating NUL.
inline constexpr std::size_t kGuidTextLength = 38;

// StringFromGUID2: writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case
// hex) and a NUL into `buffer`; returns the units written including the NUL,
// or 0 when the buffer holds fewer than 39 units (nothing usable written).
inline int StringFromGUID2(const Guid& guid, std::span<char16_t> buffer) {
  if (buffer.size() < kGuidTextLength + 1) {
    return 0;
  }
  constexpr char16_t digits[] = u"0123456789ABCDEF";
  std::size_t at = 0;
  auto put_hex = [&](std::uint64_t value, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) {
      buffer[at++] = digits[(value >> (4 * i)) & 0xF];
    }
  };
  buffer[at++] = u'{';
  put_hex(guid.data1, 8);
  buffer[at++] = u'-';
  put_hex(guid.data2, 4);
  buffer[at++] = u'-';
  put_hex(guid.data3, 4);
  buffer[at++] = u'-';
  put_hex(guid.data4[0], 2);
  put_hex(guid.data4[1], 2);
  buffer[at++] = u'-';
  for (std::size_t i = 2; i < 8; ++i) {
    put_hex(guid.data4[i], 2);
  }
  buffer[at++] = u'}';
  buffer[at++] = u'\0';
  return static_cast<int>(at);
}

// The braced upper-case form as ASCII text (convenience for implementations).
inline std::string guid_text(const Guid& guid) {
  std::array<char16_t, kGuidTextLength + 1> wide{};
  StringFromGUID2(guid, wide);
  return std::string(wide.begin(), wide.begin() + kGuidTextLength);
}

// Parses the braced form (either letter case); nullopt for anything else.
inline std::optional<Guid> guid_from_text(std::string_view text) {
  if (text.size() != kGuidTextLength || text.front() != '{' || text.back() != '}') {
    return std::nullopt;
  }
  std::size_t at = 1;
  auto hex = [&](int nibbles) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    for (int i = 0; i < nibbles; ++i) {
      const char c = text[at++];
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
  };
  auto dash = [&] { return text[at++] == '-'; };
  Guid guid;
  auto d1 = hex(8);
  if (!d1 || !dash()) return std::nullopt;
  auto d2 = hex(4);
  if (!d2 || !dash()) return std::nullopt;
  auto d3 = hex(4);
  if (!d3 || !dash()) return std::nullopt;
  guid.data1 = static_cast<std::uint32_t>(*d1);
  guid.data2 = static_cast<std::uint16_t>(*d2);
  guid.data3 = static_cast<std::uint16_t>(*d3);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 2 && !dash()) return std::nullopt;
    auto byte = hex(2);
    if (!byte) return std::nullopt;
    guid.data4[i] = static_cast<std::uint8_t>(*byte);
  }
  return guid;
}

}  // namespace platform
