#pragma once
// A session's key record: the session id sent in clear in every datagram,
// then the AES-128-GCM key of both directions. Header only: the app-service
// messages carry it without the sealing code.

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace shared {

using SessionId = std::array<std::uint8_t, 16>;
using EncryptionKey = std::array<std::uint8_t, 16>;

struct SessionCipher {
  SessionId session_id{};
  EncryptionKey encryption_key{};

  friend bool operator==(const SessionCipher&, const SessionCipher&) = default;
};

// A session id or key written as 32 hexadecimal digits, as the tools take
// them on their command lines; nothing for any other text.
inline std::optional<std::array<std::uint8_t, 16>> parse_hex16(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned value = 0;
    const char* first = text.data() + 2 * i;
    auto [end, ec] = std::from_chars(first, first + 2, value, 16);
    if (ec != std::errc() || end != first + 2) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
  }
  return out;
}

}  // namespace shared
