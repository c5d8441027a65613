#pragma once
// Minisign public keys and signatures, and their verification with Ed25519
// (OpenSSL). Both signature forms are taken: "Ed" signs the data itself,
// "ED" its BLAKE2b-512 hash. The global signature over the signature and the
// trusted comment is always checked.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/error.hpp"

namespace shell::plugins::detail {

// Strict Base64 (padding required, no white space).
std::expected<std::string, Error> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

using KeyId = std::array<std::uint8_t, 8>;

// "ACA3FFCC8C391035": the id as minisign shows it (a little-endian number).
std::string key_id_text(const KeyId& id);

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a public key file: "untrusted comment: …" and the key line.
  static std::expected<MinisignPublicKey, Error> parse(std::string_view text);
};

struct MinisignSignature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // The text of a signature file: the untrusted comment, the signature, the
  // trusted comment and the global signature, one line each.
  static std::expected<MinisignSignature, Error> parse(std::string_view text);
};

std::expected<void, Error> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  std::span<const std::uint8_t> data);

}  // namespace shell::plugins::detail
