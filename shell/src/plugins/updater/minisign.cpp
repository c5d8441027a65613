/*
 * Reads minisign key and signature files and checks a signature over a byte buffer with OpenSSL's
 * Ed25519. The parsers split the text into lines, Base64-decode the key and signature lines and
 * copy their fixed fields into arrays. verify() then compares key ids, checks the Ed25519
 * signature over the data or over its BLAKE2b-512 digest, and finally checks the global signature
 * that binds the trusted comment to that signature.
 */
#include "updater/minisign.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace shell::plugins::detail {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The lines of `text`; a final line feed ends the last line, carriage
// returns before line feeds are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // An empty text gives no lines; "a\n" gives one line and "a\nb" two, so a final line feed adds
  // no empty line.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  // The key comes from its 32 raw bytes; Ed25519 takes no separate digest, so the init gets null
  // for it and the whole message goes to one DigestVerify call.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// An OpenSSL without BLAKE2b-512 yields an error here rather than false, so it is not reported as
// a signature mismatch.
std::expected<std::array<std::uint8_t, 64>, Error> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size())
    return std::unexpected(Error("BLAKE2b-512 is not available"));
  return digest;
}

}  // namespace

std::expected<std::string, Error> base64_decode(std::string_view text) {
  auto invalid = [] { return std::unexpected(Error("invalid Base64 text")); };
  if (text.size() % 4 != 0) return invalid();
  std::size_t padding = 0;
  // Only full four-character groups pass, with '=' allowed only in the last two places and nothing
  // but '=' after it.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!alphabet || padding > 0) {
      return invalid();
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text), static_cast<int>(text.size()));
  if (n < 0) return invalid();
  // EVP_DecodeBlock counts padding as zero bytes: "TWE=" decodes to 3 bytes, and one pad leaves 2.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes and the resize drops: 5 bytes need 8 characters and a buffer of 9.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Bytes are printed last to first, so the id reads as the little-endian number minisign shows.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<MinisignPublicKey, Error> MinisignPublicKey::parse(std::string_view text) {
  auto bad = [](std::string_view why) {
    return std::unexpected(Error(fmt::format("not a minisign public key: {}", why)));
  };
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad("expected a comment line and a key line");
  auto raw = base64_decode(lines[1]);
  if (!raw) return bad(raw.error().display());
  // Decoded layout: two algorithm bytes, the 8-byte key id at offset 2 and the 32-byte key at
  // offset 10, 42 bytes in all.
  if (raw->size() != 42 || !raw->starts_with("Ed")) return bad("not an Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw->data() + 10, key.key.size());
  return key;
}

std::expected<MinisignSignature, Error> MinisignSignature::parse(std::string_view text) {
  auto bad = [](std::string_view why) {
    return std::unexpected(Error(fmt::format("not a minisign signature: {}", why)));
  };
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return bad("expected four lines: comment, signature, trusted comment, global signature");
  auto raw = base64_decode(lines[1]);
  if (!raw) return bad(raw.error().display());
  // 74 bytes: two algorithm bytes, the 8-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  if (raw->size() != 74) return bad("wrong signature length");
  MinisignSignature sig;
  if (raw->starts_with("ED")) {
    sig.prehashed = true;
  } else if (!raw->starts_with("Ed")) {
    return bad("unknown signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, sig.key_id.size());
  std::memcpy(sig.signature.data(), raw->data() + 10, sig.signature.size());
  // Kept without its prefix, byte for byte as signed, because the global signature covers exactly
  // this text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return bad(global.error().display());
  if (global->size() != 64) return bad("wrong global signature length");
  std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
  return sig;
}

std::expected<void, Error> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                  std::span<const std::uint8_t> data) {
  // Compared first so a file signed with another key gets a message naming both ids instead of a
  // bare mismatch.
  if (signature.key_id != key.key_id)
    return std::unexpected(Error(fmt::format("The update is signed with key {}, not with the trusted key {}",
                                             key_id_text(signature.key_id), key_id_text(key.key_id))));
  bool valid = false;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    valid = ed25519_verify(key.key, signature.signature, *digest);
  } else {
    valid = ed25519_verify(key.key, signature.signature, data);
  }
  if (!valid) return std::unexpected(Error("The update's signature does not match its contents"));
  // The global signature covers the 64 signature bytes followed by the trusted comment, so
  // changing the comment or swapping the signature fails here.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), bytes_of(signature.trusted_comment),
                bytes_of(signature.trusted_comment) + signature.trusted_comment.size());
  if (!ed25519_verify(key.key, signature.global_signature, global))
    return std::unexpected(Error("The update's trusted comment does not match its signature"));
  return {};
}

}  // namespace shell::plugins::detail
