// Opens arbitrary datagrams. The first input byte picks how far the rest
// gets: as it is; with the session's own id in front (reaches the tag
// check); or as a plaintext sealed properly (reaches the decoder).

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "shared/tunnel.hpp"

namespace {

using shared::ToClientMessages;

// One fixed cipher is built on first use and serves every input, so mode 2 seals under the same
// key that opening uses.
const shared::SessionCipher& fuzz_cipher() {
  static const shared::SessionCipher cipher = [] {
    shared::SessionCipher c;
    for (std::size_t i = 0; i < 16; ++i) {
      c.session_id[i] = static_cast<std::uint8_t>(0x11 * i);
      c.encryption_key[i] = static_cast<std::uint8_t>(0xC3 ^ i);
    }
    return c;
  }();
  return cipher;
}

void check(bool condition) {
  if (!condition) std::abort();
}

// Lays out the datagram that opening expects: session id, nonce, a varint length covering
// ciphertext plus the 16-byte tag, then the AES-128-GCM ciphertext and tag of `plain` under the
// fixed key and nonce.
std::vector<std::uint8_t> seal_plaintext(const std::uint8_t* plain, std::size_t size) {
  const auto& cipher = fuzz_cipher();
  const shared::Nonce nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  std::vector<std::uint8_t> out(cipher.session_id.begin(), cipher.session_id.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  std::size_t field = size + 16;
  // The length is written 7 bits per byte, low bits first, with the high bit set on every byte but
  // the last. For example, 200 plaintext bytes give a field of 216, written as 0xD8 then 0x01.
  while (field >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(field | 0x80));
    field >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(field));
  const std::size_t start = out.size();
  out.resize(start + size + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  check(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, cipher.encryption_key.data(), nonce.data()) == 1);
  // Empty plaintext skips the update call; the tag still authenticates the empty message.
  if (size > 0) {
    check(EVP_EncryptUpdate(ctx, out.data() + start, &len, plain, static_cast<int>(size)) == 1);
  }
  // GCM writes no further bytes at final, so the tag is placed right after the `size` ciphertext
  // bytes.
  check(EVP_EncryptFinal_ex(ctx, out.data() + start + static_cast<std::size_t>(len), &len) == 1);
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + start + size) == 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty input is skipped because data[0] is needed to pick the mode; larger inputs are bounded
  // so each run does limited work.
  if (size == 0 || size > 20000) return 0;
  const int mode = data[0] % 3;
  const std::uint8_t* input = data + 1;
  const std::size_t input_size = size - 1;
  const auto& cipher = fuzz_cipher();

  std::vector<std::uint8_t> datagram;
  if (mode == 2) {
    datagram = seal_plaintext(input, input_size);
  } else {
    datagram.assign(input, input + input_size);
    // Inputs shorter than 16 bytes are left as they are, since they cannot hold a session id.
    if (mode == 1 && datagram.size() >= 16) {
      std::copy(cipher.session_id.begin(), cipher.session_id.end(), datagram.begin());
    }
  }
  // This copy proves that a failed open leaves the datagram's bytes unchanged.
  const std::vector<std::uint8_t> before = datagram;

  auto opened = shared::open_to_client_message(datagram, cipher);
  if (!opened) {
    check(datagram == before);
    // A properly sealed datagram always authenticates.
    if (mode == 2) check(std::holds_alternative<shared::SharedError::Encoding>(opened.error().value));
    check(!opened.error().display().empty());
    return 0;
  }

  if (auto* frame = std::get_if<shared::EthernetFrame>(&opened->value)) {
    // An opened frame must point into the datagram's own buffer rather than into a copy; an empty
    // frame is not checked.
    check(frame->frame.empty() || (frame->frame.data() >= datagram.data() &&
                                   frame->frame.data() + frame->frame.size() <= datagram.data() + datagram.size()));
  }
  // What opened encodes back to a message that decodes the same.
  std::vector<std::uint8_t> encoded;
  codec::Writer writer(encoded);
  shared::encode(*opened, writer);
  check(encoded.size() == shared::encoded_size(*opened));
  auto again = shared::decode<ToClientMessages>(encoded);
  check(again.has_value() && *again == *opened);
  // And seals to a datagram that opens to it again.
  auto resealed = shared::seal_message(*opened, cipher);
  // The sealed length must equal what sealed_size predicts for the message.
  check(resealed.has_value() && resealed->size() == shared::sealed_size(*opened));
  auto reopened = shared::open_to_client_message(*resealed, cipher);
  check(reopened.has_value() && *reopened == *opened);
  return 0;
}
