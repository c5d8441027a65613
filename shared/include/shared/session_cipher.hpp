#pragma once
// A session's key record: the session id sent in clear in every datagram,
// then the AES-128-GCM key of both directions. Header only: the app-service
// messages carry it without the sealing code.

#include <array>
#include <cstdint>

namespace shared {

using SessionId = std::array<std::uint8_t, 16>;
using EncryptionKey = std::array<std::uint8_t, 16>;

struct SessionCipher {
  SessionId session_id{};
  EncryptionKey encryption_key{};

  friend bool operator==(const SessionCipher&, const SessionCipher&) = default;
};

}  // namespace shared
