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

// Per thread, a few encrypting and decrypting contexts, each keeping the
// key schedule and GHASH key of one session key: a datagram then only sets
// its nonce. A relay alternates between its members' keys, hence several.
class KeyedContexts {
 public:
  explicit KeyedContexts(bool encrypt) : encrypt_(encrypt) {}
  ~KeyedContexts() {
    for (auto& slot : slots_) EVP_CIPHER_CTX_free(slot.ctx);
  }
  KeyedContexts(const KeyedContexts&) = delete;
  KeyedContexts& operator=(const KeyedContexts&) = delete;

  // A context set up for `key` and `nonce`; null when the library fails.
  EVP_CIPHER_CTX* ready(const EncryptionKey& key, const Nonce& nonce) {
    for (std::size_t i = 0; i < used_; ++i) {
      if (slots_[i].key == key) return init(slots_[i].ctx, nullptr, nonce);
    }
    Slot* slot = nullptr;
    if (used_ < slots_.size()) {
      slot = &slots_[used_++];
      slot->ctx = EVP_CIPHER_CTX_new();
      if (slot->ctx == nullptr || init_cipher(slot->ctx) != 1) base::panic("cannot set up an AES-128-GCM context");
    } else {
      slot = &slots_[next_victim_];
      next_victim_ = (next_victim_ + 1) % slots_.size();
    }
    slot->key = key;
    return init(slot->ctx, key.data(), nonce);
  }

 private:
  struct Slot {
    EncryptionKey key{};
    EVP_CIPHER_CTX* ctx = nullptr;
  };

  int init_cipher(EVP_CIPHER_CTX* ctx) const {
    return encrypt_ ? EVP_EncryptInit_ex2(ctx, aes_128_gcm(), nullptr, nullptr, nullptr)
                    : EVP_DecryptInit_ex2(ctx, aes_128_gcm(), nullptr, nullptr, nullptr);
  }
  // A null key keeps the one the context has.
  EVP_CIPHER_CTX* init(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const Nonce& nonce) const {
    const int ok = encrypt_ ? EVP_EncryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr)
                            : EVP_DecryptInit_ex2(ctx, nullptr, key, nonce.data(), nullptr);
    return ok == 1 ? ctx : nullptr;
  }

  bool encrypt_;
  std::array<Slot, 4> slots_{};
  std::size_t used_ = 0;
  std::size_t next_victim_ = 0;
};

struct ThreadContexts {
  KeyedContexts seal{true};
  KeyedContexts open{false};
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(kMaxDatagramSize);
};

ThreadContexts& contexts() {
  thread_local ThreadContexts ctx;
  return ctx;
}

// Encrypts `text` in place and writes the tag. The lengths fit an int (checked by the caller).
void gcm_seal(const EncryptionKey& key, const Nonce& nonce, std::span<std::uint8_t> text,
              std::span<std::uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = contexts().seal.ready(key, nonce);
  int len = 0;
  bool ok = ctx != nullptr;
  if (ok && !text.empty()) {
    ok = EVP_EncryptUpdate(ctx, text.data(), &len, text.data(), static_cast<int>(text.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, text.data() + len, &len) == 1;
  // Tag through the parameter interface: the control call converts to it anyway.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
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
  if (tc.scratch.size() < text.size()) tc.scratch.resize(text.size());
  std::array<std::uint8_t, kTagSize> expected_tag;
  std::memcpy(expected_tag.data(), tag.data(), kTagSize);
  int len = 0;
  int tail = 0;
  EVP_CIPHER_CTX* ctx = tc.open.ready(key, nonce);
  bool ok = ctx != nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, expected_tag.data(), expected_tag.size()),
      OSSL_PARAM_construct_end()};
  ok = ok && EVP_CIPHER_CTX_set_params(ctx, params) == 1;
  if (ok && !text.empty()) {
    ok = EVP_DecryptUpdate(ctx, tc.scratch.data(), &len, text.data(), static_cast<int>(text.size())) == 1;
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

namespace {

// Room for the datagram of a message of `plain_size` encoded bytes: where
// its plaintext starts, or nullopt when it does not fit into `room` bytes.
struct SealedLayout {
  std::size_t field_size = 0;
  std::size_t length_size = 0;
  std::size_t plaintext_at() const { return kClearHeaderSize + length_size; }
  std::size_t total() const { return kClearHeaderSize + length_size + field_size; }
};

SealedLayout sealed_layout(std::size_t plain_size) {
  SealedLayout l;
  l.field_size = plain_size + kTagSize;
  l.length_size = codec::varint_size(l.field_size);
  return l;
}

// Encrypts the plaintext already at its place in `out` and writes the
// clear header and the tag around it.
std::size_t seal_in_place(const SealedLayout& layout, const SessionCipher& cipher, std::span<std::uint8_t> out) {
  Nonce nonce;
  detail::draw_nonce(nonce);
  const std::size_t plain_size = layout.field_size - kTagSize;
  gcm_seal(cipher.encryption_key, nonce, out.subspan(layout.plaintext_at(), plain_size),
           out.subspan(layout.plaintext_at() + plain_size).template first<kTagSize>());
  codec::Writer head(out.first(layout.plaintext_at()));
  head.raw(cipher.session_id);
  head.raw(nonce);
  head.varint(layout.field_size);
  return layout.total();
}

template <typename Message>
constexpr std::size_t kFrameIndex = [] {
  using Variant = decltype(Message::value);
  if constexpr (std::is_same_v<std::variant_alternative_t<1, Variant>, EthernetFrame>)
    return std::size_t{1};
  else
    return std::size_t{2};
}();

bool fits(const SealedLayout& layout, std::size_t room) {
  return room >= layout.total() && layout.field_size <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

template <typename Message>
SharedResult<std::size_t> seal_message(const Message& message, const SessionCipher& cipher,
                                       std::span<std::uint8_t> out) {
  const std::size_t plain_size = encoded_size(message);
  const SealedLayout layout = sealed_layout(plain_size);
  if (!fits(layout, out.size())) return std::unexpected(SharedError::encoding(codec::ErrorKind::BufferFull));
  codec::Writer body(out.subspan(layout.plaintext_at(), plain_size));
  encode(message, body);
  auto written = body.finish();
  if (!written) return std::unexpected(SharedError::encoding(written.error()));
  return seal_in_place(layout, cipher, out);
}

template <typename Message>
std::size_t sealed_frame_offset(std::size_t frame_length) {
  const std::size_t prefix = codec::varint_size(kFrameIndex<Message>) + codec::varint_size(frame_length);
  return sealed_layout(prefix + frame_length).plaintext_at() + prefix;
}

template <typename Message>
SharedResult<std::size_t> seal_frame_in_place(std::span<std::uint8_t> out, std::size_t frame_length,
                                              const SessionCipher& cipher) {
  const std::size_t prefix = codec::varint_size(kFrameIndex<Message>) + codec::varint_size(frame_length);
  const SealedLayout layout = sealed_layout(prefix + frame_length);
  if (!fits(layout, out.size())) return std::unexpected(SharedError::encoding(codec::ErrorKind::BufferFull));
  codec::Writer body(out.subspan(layout.plaintext_at(), prefix));
  body.varint(kFrameIndex<Message>);
  body.varint(frame_length);
  auto written = body.finish();
  if (!written) return std::unexpected(SharedError::encoding(written.error()));
  return seal_in_place(layout, cipher, out);
}

template <typename Message>
SharedResult<std::vector<std::uint8_t>> seal_message(const Message& message, const SessionCipher& cipher) {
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

template SharedResult<std::size_t> seal_message(const ToServerMessages&, const SessionCipher&, std::span<std::uint8_t>);
template SharedResult<std::size_t> seal_message(const ToClientMessages&, const SessionCipher&, std::span<std::uint8_t>);
template SharedResult<std::vector<std::uint8_t>> seal_message(const ToServerMessages&, const SessionCipher&);
template SharedResult<std::vector<std::uint8_t>> seal_message(const ToClientMessages&, const SessionCipher&);
template std::size_t sealed_frame_offset<ToServerMessages>(std::size_t);
template SharedResult<std::size_t> seal_frame_in_place<ToServerMessages>(std::span<std::uint8_t>, std::size_t,
                                                                         const SessionCipher&);
template SharedResult<ToServerMessages> open_message(std::span<std::uint8_t>, const SessionCipher&);
template SharedResult<ToClientMessages> open_message(std::span<std::uint8_t>, const SessionCipher&);

}  // namespace shared
