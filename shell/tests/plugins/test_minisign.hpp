#pragma once
// Minisign keys and signatures made by the tests themselves (Ed25519 with
// OpenSSL), in the parts a tampering test changes one at a time.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace shell::testing {

struct SignatureParts {
  std::string algorithm;  // "Ed" or "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes

  // The signature file's four lines.
  std::string text() const;
};

class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }
  // The public key file's text.
  std::string public_text() const;
  SignatureParts sign(std::string_view data, bool prehashed, std::string trusted_comment) const;

 private:
  std::string raw_sign(std::string_view message) const;

  EVP_PKEY* key_ = nullptr;
  std::array<std::uint8_t, 8> key_id_{};
};

std::string base64(std::string_view bytes);

}  // namespace shell::testing
