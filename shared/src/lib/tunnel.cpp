#include "shared/tunnel.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <type_traits>

#include "base/panic.hpp"
#include "nonce.hpp"
#include "platform/fork_hook.hpp"
#include "platform/random.hpp"

namespace shared {

// ---- SharedError ----

std::string SharedError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Io>) {
          return e.error.display();
        } else if constexpr (std::is_same_v<E, Encoding>) {
          return std::string(codec::error_text(e.kind));
        } else if constexpr (std::is_same_v<E, Aead>) {
          return "AEAD authentication error";
        } else {
          return "Invalid session ID";
        }
      },
      value);
}

std::string SharedError::debug() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Io>) {
          return fmt::format("Io({})", e.error.debug());
        } else if constexpr (std::is_same_v<E, Encoding>) {
          return fmt::format("Encoding({})", codec::error_name(e.kind));
        } else if constexpr (std::is_same_v<E, Aead>) {
          return "Aead(Error)";
        } else {
          return "InvalidSessionId";
        }
      },
      value);
}

// ---- Message encoding ----
//
// Both enums are written the same way: the variant index, then the
// alternative's payload, which is nothing, a 32-bit varint or a frame.

namespace {

template <typename Alt>
std::size_t payload_size(const Alt& alt) {
  if constexpr (std::is_same_v<Alt, EthernetFrame>) {
    return codec::varint_size(alt.frame.size()) + alt.frame.size();
  } else if constexpr (std::is_empty_v<Alt>) {
    return 0;
  } else {
    return codec::varint_size(alt.value);
  }
}

template <typename Alt>
void write_payload(codec::Writer& out, const Alt& alt) {
  if constexpr (std::is_same_v<Alt, EthernetFrame>) {
    out.bytes(alt.frame);
  } else if constexpr (!std::is_empty_v<Alt>) {
    out.varint(alt.value);
  }
}

template <typename Alt>
codec::Result<Alt> read_payload(codec::Reader& in) {
  if constexpr (std::is_same_v<Alt, EthernetFrame>) {
    auto frame = in.bytes();
    if (!frame) return std::unexpected(frame.error());
    return EthernetFrame{*frame};
  } else if constexpr (std::is_empty_v<Alt>) {
    return Alt{};
  } else {
    auto value = in.varint_u32();
    if (!value) return std::unexpected(value.error());
    return Alt{*value};
  }
}

template <typename Message>
std::size_t message_size(const Message& message) {
  return codec::varint_size(message.value.index()) +
         std::visit([](const auto& alt) { return payload_size(alt); }, message.value);
}

template <typename Message>
void write_message(const Message& message, codec::Writer& out) {
  out.varint(message.value.index());
  std::visit([&out](const auto& alt) { write_payload(out, alt); }, message.value);
}

template <typename Message, std::size_t I = 0>
codec::Result<Message> read_alternative(std::uint32_t index, codec::Reader& in) {
  using Variant = decltype(Message::value);
  if constexpr (I == std::variant_size_v<Variant>) {
    return std::unexpected(codec::ErrorKind::UnknownVariant);
  } else {
    if (index != I) return read_alternative<Message, I + 1>(index, in);
    auto payload = read_payload<std::variant_alternative_t<I, Variant>>(in);
    if (!payload) return std::unexpected(payload.error());
    return Message{Variant(std::in_place_index<I>, std::move(*payload))};
  }
}

template <typename Message>
codec::Result<Message> read_message(std::span<const std::uint8_t> input) {
  codec::Reader in(input);
  auto index = in.varint_u32();
  if (!index) return std::unexpected(index.error());
  return read_alternative<Message>(*index, in);
}

}  // namespace

std::size_t encoded_size(const ToServerMessages& message) { return message_size(message); }
std::size_t encoded_size(const ToClientMessages& message) { return message_size(message); }
void encode(const ToServerMessages& message, codec::Writer& out) { write_message(message, out); }
void encode(const ToClientMessages& message, codec::Writer& out) { write_message(message, out); }

template <>
codec::Result<ToServerMessages> decode<ToServerMessages>(std::span<const std::uint8_t> input) {
  return read_message<ToServerMessages>(input);
}

template <>
codec::Result<ToClientMessages> decode<ToClientMessages>(std::span<const std::uint8_t> input) {
  return read_message<ToClientMessages>(input);
}

codec::Result<SealedPacket> read_sealed_packet(std::span<const std::uint8_t> datagram) {
  codec::Reader in(datagram);
  SealedPacket packet;
  auto id = in.array<kSessionIdSize>();
  if (!id) return std::unexpected(id.error());
  auto nonce = in.array<kNonceSize>();
  if (!nonce) return std::unexpected(nonce.error());
  auto ciphertext = in.bytes();
  if (!ciphertext) return std::unexpected(ciphertext.error());
  packet.session_id = *id;
  packet.nonce = *nonce;
  packet.ciphertext = *ciphertext;
  return packet;
}

// ---- Nonces ----
//
// A system call costs more than sealing a whole frame, so each thread draws
// the system's random bytes a block at a time and hands out 12 per nonce.
// Every byte is used once. A forked child drops what its parent drew, so
// two processes never send the same nonce.

namespace detail {
namespace {

RandomSource g_preferred = nullptr;
RandomSource g_fallback = nullptr;
std::atomic<std::uint64_t> g_generation{0};

constexpr std::size_t kPoolNonces = 340;

struct NoncePool {
  std::array<std::uint8_t, kPoolNonces * kNonceSize> bytes;
  std::size_t next = bytes.size();
  std::uint64_t generation = 0;
};

void drop_pools() { g_generation.fetch_add(1, std::memory_order_relaxed); }

void fill(std::span<std::uint8_t> out) {
  auto preferred = g_preferred ? g_preferred : &platform::system_preferred_random;
  auto fallback = g_fallback ? g_fallback : &platform::system_fallback_random;
  if (preferred(out)) return;
  auto second = fallback(out);
  if (second) return;
  base::panicf("no random bytes for a nonce: {}", second.error().debug());
}

}  // namespace

void set_random_sources(RandomSource preferred, RandomSource fallback) {
  g_preferred = preferred;
  g_fallback = fallback;
  drop_pools();
}

void draw_nonce(std::span<std::uint8_t, kNonceSize> out) {
  static const bool fork_handler = platform::run_in_child_after_fork(&drop_pools);
  thread_local NoncePool pool;
  const std::uint64_t generation = g_generation.load(std::memory_order_relaxed);
  if (!fork_handler) {
    fill(out);
    return;
  }
  if (pool.next == pool.bytes.size() || pool.generation != generation) {
    fill(pool.bytes);
    pool.next = 0;
    pool.generation = generation;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.next, kNonceSize);
  // Wiped once handed out, so no copy of a used nonce stays behind.
  std::memset(pool.bytes.data() + pool.next, 0, kNonceSize);
  pool.next += kNonceSize;
}

}  // namespace detail

// ---- AES-128-GCM ----

namespace {

const EVP_CIPHER* aes_128_gcm() {
  // Fetched once: the fetch looks up the provider, which is slow.
  static EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (c == nullptr) base::panic("AES-128-GCM is not available from the crypto library");
    return c;
  }();
  return cipher;
}

// One encrypting and one decrypting context per thread, bound to the cipher
// once. The key schedule and GHASH key are rebuilt from the key for every
// datagram (each init below passes it); none is carried over between calls.
struct ThreadContexts {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> scratch;

  ThreadContexts() {
    if (seal == nullptr || open == nullptr ||
        EVP_EncryptInit_ex2(seal, aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(open, aes_128_gcm(), nullptr, nullptr, nullptr) != 1) {
      base::panic("cannot set up an AES-128-GCM context");
    }
    scratch.resize(kMaxDatagramSize);
  }
  ~ThreadContexts() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
};

ThreadContexts& contexts() {
  thread_local ThreadContexts ctx;
  return ctx;
}

// Encrypts `text` in place and writes the tag. The lengths fit an int (checked by the caller).
void gcm_seal(const EncryptionKey& key, const Nonce& nonce, std::span<std::uint8_t> text,
              std::span<std::uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = contexts().seal;
  int len = 0;
  bool ok = EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) == 1;
  if (ok && !text.empty()) {
    ok = EVP_EncryptUpdate(ctx, text.data(), &len, text.data(), static_cast<int>(text.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, text.data() + len, &len) == 1;
  // Tag through the parameter interface: the control call converts to it anyway.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
      OSSL_PARAM_construct_end()};
  ok = ok && EVP_CIPHER_CTX_get_params(ctx, params) == 1;
  // Only a broken crypto library fails here; sending unsealed data is no option.
  if (!ok) base::panic("AES-128-GCM encryption failed");
}

// Authenticates `text` against `tag` and decrypts it into a per-thread scratch
// buffer, returned only when the tag matched. The library checks the tag at
// the final step, comparing all 16 bytes in constant time; until then no
// plaintext leaves this function, and the caller's bytes are never touched.
std::optional<std::span<const std::uint8_t>> gcm_open(const EncryptionKey& key, const Nonce& nonce,
                                                      std::span<const std::uint8_t> text,
                                                      std::span<const std::uint8_t, kTagSize> tag) {
  ThreadContexts& tc = contexts();
  EVP_CIPHER_CTX* ctx = tc.open;
  if (tc.scratch.size() < text.size()) tc.scratch.resize(text.size());
  std::array<std::uint8_t, kTagSize> expected_tag;
  std::memcpy(expected_tag.data(), tag.data(), kTagSize);
  int len = 0;
  int tail = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) == 1;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(
                             OSSL_CIPHER_PARAM_AEAD_TAG, expected_tag.data(), expected_tag.size()),
                         OSSL_PARAM_construct_end()};
  ok = ok && EVP_CIPHER_CTX_set_params(ctx, params) == 1;
  if (ok && !text.empty()) {
    ok = EVP_DecryptUpdate(ctx, tc.scratch.data(), &len, text.data(),
                           static_cast<int>(text.size())) == 1;
  }
  ok = ok && EVP_DecryptFinal_ex(ctx, tc.scratch.data() + len, &tail) == 1;
  if (!ok) return std::nullopt;
  return std::span<const std::uint8_t>(tc.scratch.data(), text.size());
}

// Points a decoded message's frame from the scratch plaintext to the same
// bytes once copied into the datagram.
template <typename Message>
void rebase_frame(Message& message, const std::uint8_t* from, std::uint8_t* to) {
  if (auto* f = std::get_if<EthernetFrame>(&message.value)) {
    f->frame = std::span<const std::uint8_t>(to + (f->frame.data() - from), f->frame.size());
  }
}

}  // namespace

// ---- Sealing and opening ----

template <typename Message>
SharedResult<std::size_t> seal_message(const Message& message, const SessionCipher& cipher,
                                       std::span<std::uint8_t> out) {
  const std::size_t plain_size = encoded_size(message);
  const std::size_t field_size = plain_size + kTagSize;
  const std::size_t length_size = codec::varint_size(field_size);
  const std::size_t total = kClearHeaderSize + length_size + field_size;
  if (out.size() < total || field_size > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SharedError::encoding(codec::ErrorKind::BufferFull));
  }

  auto plaintext = out.subspan(kClearHeaderSize + length_size, plain_size);
  codec::Writer body(plaintext);
  encode(message, body);
  auto written = body.finish();
  if (!written) return std::unexpected(SharedError::encoding(written.error()));

  Nonce nonce;
  detail::draw_nonce(nonce);

  gcm_seal(cipher.encryption_key, nonce, plaintext,
           out.subspan(kClearHeaderSize + length_size + plain_size).template first<kTagSize>());

  codec::Writer head(out.first(kClearHeaderSize + length_size));
  head.raw(cipher.session_id);
  head.raw(nonce);
  head.varint(field_size);
  return total;
}

template <typename Message>
SharedResult<std::vector<std::uint8_t>> seal_message(const Message& message,
                                                     const SessionCipher& cipher) {
  std::vector<std::uint8_t> out(sealed_size(message));
  auto n = seal_message(message, cipher, std::span<std::uint8_t>(out));
  if (!n) return std::unexpected(n.error());
  out.resize(*n);
  return out;
}

template <typename Message>
SharedResult<Message> open_message(std::span<std::uint8_t> datagram, const SessionCipher& cipher) {
  auto packet = read_sealed_packet(datagram);
  if (!packet) return std::unexpected(SharedError::encoding(packet.error()));
  // The session id is public; a plain comparison is enough.
  if (packet->session_id != cipher.session_id) {
    return std::unexpected(SharedError::invalid_session_id());
  }
  const std::size_t field_size = packet->ciphertext.size();
  if (field_size < kTagSize || field_size > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SharedError::aead());
  }
  auto tag = packet->ciphertext.last<kTagSize>();
  auto encrypted = packet->ciphertext.first(field_size - kTagSize);
  auto plaintext = gcm_open(cipher.encryption_key, packet->nonce, encrypted, tag);
  if (!plaintext) return std::unexpected(SharedError::aead());
  auto message = decode<Message>(*plaintext);
  if (!message) return std::unexpected(SharedError::encoding(message.error()));

  // Decrypt in place: the plaintext replaces the ciphertext in the datagram.
  const auto offset = static_cast<std::size_t>(encrypted.data() - datagram.data());
  std::uint8_t* target = datagram.data() + offset;
  if (!plaintext->empty()) std::memcpy(target, plaintext->data(), plaintext->size());
  rebase_frame(*message, plaintext->data(), target);
  return std::move(*message);
}

template SharedResult<std::size_t> seal_message(const ToServerMessages&, const SessionCipher&,
                                                std::span<std::uint8_t>);
template SharedResult<std::size_t> seal_message(const ToClientMessages&, const SessionCipher&,
                                                std::span<std::uint8_t>);
template SharedResult<std::vector<std::uint8_t>> seal_message(const ToServerMessages&,
                                                              const SessionCipher&);
template SharedResult<std::vector<std::uint8_t>> seal_message(const ToClientMessages&,
                                                              const SessionCipher&);
template SharedResult<ToServerMessages> open_message(std::span<std::uint8_t>, const SessionCipher&);
template SharedResult<ToClientMessages> open_message(std::span<std::uint8_t>, const SessionCipher&);

}  // namespace shared
