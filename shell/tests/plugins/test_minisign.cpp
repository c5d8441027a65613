/*
 * Builds minisign-format keys and signatures for tests from a fresh Ed25519 key and a random
 * 8-byte key id made per TestKey. public_text writes the public key file, with "Ed", the id and
 * the raw 32-byte key in base64. sign gives SignatureParts, which text() turns into the four-line
 * signature file. The caller controls each part, so a test can alter any one before writing.
 */
#include "test_minisign.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "updater/minisign.hpp"

namespace shell::testing {

namespace {

// Treats the 8 id bytes as a string so they can be joined to the other binary fields before
// encoding.
std::string_view as_text(const std::array<std::uint8_t, 8>& id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

}  // namespace

std::string base64(std::string_view bytes) {
  return plugins::detail::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The second line encodes algorithm, key id and signature together. The trusted comment follows in
// clear text, then the global signature.
std::string SignatureParts::text() const {
  return "untrusted comment: signature from test key\n" + base64(algorithm + std::string(as_text(key_id)) + signature) +
         "\ntrusted comment: " + trusted_comment + "\n" + base64(global_signature) + "\n";
}

// Either a failed key generation or a failed random id stops construction with an exception.
TestKey::TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr || RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) != 1)
    throw std::runtime_error("cannot make a test key");
}

TestKey::~TestKey() { EVP_PKEY_free(key_); }

std::string TestKey::public_text() const {
  std::string raw(32, '\0');
  std::size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
  return "untrusted comment: minisign public key " + plugins::detail::key_id_text(key_id_) + "\n" +
         base64("Ed" + std::string(as_text(key_id_)) + raw) + "\n";
}

// Ed25519 signs the message in one pass, so no digest is given to the init and the signature is
// always 64 bytes. Any failure throws.
std::string TestKey::raw_sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("cannot sign");
  return sig;
}

SignatureParts TestKey::sign(std::string_view data, bool prehashed, std::string trusted_comment) const {
  SignatureParts parts;
  // "ED" marks a signature over the BLAKE2b-512 hash of the data, and "Ed" one over the data
  // itself.
  parts.algorithm = prehashed ? "ED" : "Ed";
  parts.key_id = key_id_;
  if (prehashed) {
    std::string digest(64, '\0');
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_blake2b512(),
               nullptr);
    parts.signature = raw_sign(digest);
  } else {
    parts.signature = raw_sign(data);
  }
  parts.trusted_comment = std::move(trusted_comment);
  // The global signature covers the signature bytes followed by the trusted comment. Changing
  // either part afterwards makes verification fail.
  parts.global_signature = raw_sign(parts.signature + parts.trusted_comment);
  return parts;
}

}  // namespace shell::testing
