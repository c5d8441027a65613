/*
 * Tests the tunnel's datagram format and its seal and open calls against an independent OpenSSL
 * AES-128-GCM reference. A datagram is the 16-byte session id, a 12-byte nonce, a varint length,
 * then ciphertext followed by a 16-byte tag, with no additional data authenticated. A message's
 * plaintext is its variant index as a varint followed by that alternative's fields. Opening
 * decrypts in place, so most tests seal or build a datagram and then open a copy. The
 * random-source override in `shared::detail` is process-wide, so each test that sets it puts it
 * back or runs in a death-test child.
 */
#include "shared/tunnel.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "nonce.hpp"

using codec::ErrorKind;
using shared::EthernetFrame;
using shared::SessionCipher;
using shared::SharedError;
using shared::ToClientMessages;
using shared::ToServerMessages;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads two hex digits per byte; an odd trailing digit is dropped because the loop needs both `i`
// and `i + 1` in range, and a non-hex pair makes `std::stoul` throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// Fixed, repeatable cipher: session id bytes 0xA0..0xAF and key bytes i*7+1, so byte 2 of the key
// is 15.
SessionCipher test_cipher() {
  SessionCipher c;
  for (std::size_t i = 0; i < 16; ++i) {
    c.session_id[i] = static_cast<std::uint8_t>(0xA0 + i);
    c.encryption_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return c;
}

// AES-128-GCM through the library's plain one-call-per-step interface,
// written apart from the code under test: ciphertext followed by the tag.
Bytes reference_gcm_encrypt(const shared::EncryptionKey& key, const shared::Nonce& nonce, const Bytes& plain) {
  // The output is sized for the ciphertext plus 16 so the tag lands right after it. The EXPECTs do
  // not return early, so the context is freed even when a step fails.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
  // The update step is skipped for empty plaintext, which leaves `len` at 0 so the final step
  // writes at the start of `out`.
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Returns nullopt when the field is shorter than a tag or the tag does not verify; the last 16
// bytes are taken as the tag.
std::optional<Bytes> reference_gcm_decrypt(const shared::EncryptionKey& key, const shared::Nonce& nonce,
                                           const Bytes& field) {
  if (field.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes plain(field.size() - 16);
  Bytes tag(field.end() - 16, field.end());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1;
  if (ok && !plain.empty())
    ok = EVP_DecryptUpdate(ctx, plain.data(), &len, field.data(), static_cast<int>(plain.size())) == 1;
  // The tag must be set before `EVP_DecryptFinal_ex`, which is where GCM compares it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

// Little-endian base-128: seven bits per byte, high bit set on every byte but the last. 300
// (0x12C) gives 0xAC then 0x02.
void append_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// session_id, nonce, then a ciphertext field taken as given.
Bytes raw_datagram(const shared::SessionId& id, const shared::Nonce& nonce, const Bytes& field) {
  Bytes out(id.begin(), id.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  append_varint(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
  return out;
}

// A datagram whose plaintext is exactly `plain`, sealed by the reference.
Bytes datagram_for_plaintext(const SessionCipher& c, const Bytes& plain) {
  // One fixed nonce is enough here, since these datagrams only exercise opening and decoding.
  const shared::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return raw_datagram(c.session_id, nonce, reference_gcm_encrypt(c.encryption_key, nonce, plain));
}

// Turns a result into one string so expected errors compare through `SharedError::debug()` and
// wrong successes still print readably.
std::string describe(const shared::SharedResult<ToClientMessages>& r) {
  if (!r) return r.error().debug();
  if (auto* p = std::get_if<ToClientMessages::Pong>(&r->value)) return "Pong(" + std::to_string(p->value) + ")";
  return "EthernetFrame(" + std::to_string(std::get<EthernetFrame>(r->value).frame.size()) + " bytes)";
}

ToClientMessages pong(std::uint32_t v) { return {ToClientMessages::Pong{v}}; }

// The Io case embeds the platform error's own display and debug forms, so it is built from a live
// error value rather than fixed text.
TEST(SharedError, DisplayAndDebugForms) {
  const auto io = platform::IoError::from_os(10049);
  struct Case {
    SharedError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {SharedError::io(io), io.display(), "Io(" + io.debug() + ")"},
      {SharedError::encoding(ErrorKind::UnexpectedEnd), "Hit the end of buffer, expected more data",
       "Encoding(UnexpectedEnd)"},
      {SharedError::encoding(ErrorKind::BufferFull), "The serialize buffer is full", "Encoding(BufferFull)"},
      {SharedError::aead(), "AEAD authentication error", "Aead(Error)"},
      {SharedError::invalid_session_id(), "Invalid session ID", "InvalidSessionId"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The first varint is the alternative's index. Ping is 0 with no field, PongEcho is 1 with a
// varint, and a frame is 2 with a length-prefixed byte run. The largest u32 takes five varint
// bytes ending in 0x0F.
TEST(TunnelEncoding, MessagesEncodeByVariantIndex) {
  const Bytes frame = {0xDE, 0xAD, 0xBE};
  struct Case {
    ToServerMessages message;
    Bytes encoded;
  };
  const Case cases[] = {
      {{ToServerMessages::Ping{}}, {0x00}},
      {{ToServerMessages::PongEcho{0}}, {0x01, 0x00}},
      {{ToServerMessages::PongEcho{300}}, {0x01, 0xAC, 0x02}},
      {{ToServerMessages::PongEcho{4294967295u}}, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {{EthernetFrame{frame}}, {0x02, 0x03, 0xDE, 0xAD, 0xBE}},
  };
  for (const auto& c : cases) {
    Bytes out;
    codec::Writer w(out);
    shared::encode(c.message, w);
    EXPECT_EQ(out, c.encoded);
    EXPECT_EQ(shared::encoded_size(c.message), c.encoded.size());
    auto back = shared::decode<ToServerMessages>(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.message);
  }
  Bytes out;
  codec::Writer w(out);
  shared::encode(ToClientMessages{EthernetFrame{frame}}, w);
  // In the client direction the frame is alternative 1, so the same frame encodes with a different
  // leading byte.
  EXPECT_EQ(out, (Bytes{0x01, 0x03, 0xDE, 0xAD, 0xBE}));
  EXPECT_EQ(shared::decode<ToServerMessages>(Bytes{0x03}).error(), ErrorKind::UnknownVariant);
}

// 16 id + 12 nonce + 1 length + 1 plaintext byte + 16 tag gives 46; the length byte at offset 28
// is 0x11, the 17-byte field.
TEST(TunnelSealing, PingDatagramLayout) {
  const auto cipher = test_cipher();
  auto a = shared::seal_to_server_message({ToServerMessages::Ping{}}, cipher);
  auto b = shared::seal_to_server_message({ToServerMessages::Ping{}}, cipher);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 46u);
  ASSERT_EQ(b->size(), 46u);
  EXPECT_EQ((*a)[28], 0x11);
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 16, cipher.session_id.begin()));
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 16, b->begin()));
  EXPECT_FALSE(std::equal(a->begin() + 16, a->begin() + 28, b->begin() + 16)) << "nonce repeated";
  EXPECT_FALSE(std::equal(a->begin() + 29, a->end(), b->begin() + 29)) << "ciphertext repeated";
  for (auto* d : {&*a, &*b}) {
    auto opened = shared::open_message<ToServerMessages>(*d, cipher);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    EXPECT_EQ(*opened, ToServerMessages{ToServerMessages::Ping{}});
  }
}

// Each size is 28 + length varint + plaintext + 16. PongEcho 127 has 2 plaintext bytes, giving 47;
// 128 needs a two-byte value, giving 48; 1<<28 needs five, giving 51. The 1500-byte frame has 1503
// plaintext bytes and a 1519-byte field with a two-byte length, giving 1549.
TEST(TunnelSealing, DatagramSizesAndIndependentDecryption) {
  const auto cipher = test_cipher();
  Bytes frame(1500);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31);
  struct Case {
    ToServerMessages message;
    std::size_t size;
  };
  const Case cases[] = {
      {{ToServerMessages::PongEcho{127}}, 47},
      {{ToServerMessages::PongEcho{128}}, 48},
      {{ToServerMessages::PongEcho{1u << 28}}, 51},
      {{ToServerMessages::PongEcho{4294967295u}}, 51},
      {{EthernetFrame{frame}}, 1549},
      {{EthernetFrame{}}, 46 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto sealed = shared::seal_to_server_message(c.message, cipher);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), c.size);
    EXPECT_EQ(shared::sealed_size(c.message), c.size);

    // Decrypt with the reference implementation: proves the layout, the
    // nonce position and that no additional data is authenticated.
    codec::Reader r(*sealed);
    // Skips the session id, then reads the nonce and the length-prefixed field the way the layout
    // places them.
    ASSERT_TRUE(r.raw(16));
    auto nonce = r.array<12>();
    auto field = r.bytes();
    ASSERT_TRUE(nonce && field);
    EXPECT_TRUE(r.remaining().empty()) << "bytes after the ciphertext field";
    auto plain = reference_gcm_decrypt(cipher.encryption_key, *nonce, Bytes(field->begin(), field->end()));
    ASSERT_TRUE(plain.has_value());
    Bytes expected;
    codec::Writer w(expected);
    shared::encode(c.message, w);
    EXPECT_EQ(*plain, expected);
  }
  // The 1500-byte frame: a two-byte length of 1519.
  auto sealed = shared::seal_to_server_message({EthernetFrame{frame}}, cipher);
  // 1519 is 11*128 + 111, so the low group 111 with the continuation bit gives 0xEF, followed by
  // 11 as 0x0B.
  EXPECT_EQ((*sealed)[28], 0xEF);
  EXPECT_EQ((*sealed)[29], 0x0B);
}

// The call returns the count of bytes written; 47 is the exact sealed size of PongEcho{5}, and a
// buffer one byte shorter is rejected as BufferFull.
TEST(TunnelSealing, IntoCallerBuffer) {
  const auto cipher = test_cipher();
  std::array<std::uint8_t, 47> buffer{};
  const ToServerMessages message{ToServerMessages::PongEcho{5}};
  auto n = shared::seal_to_server_message(message, cipher, buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 47u);
  auto opened = shared::open_message<ToServerMessages>(buffer, cipher);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, message);

  std::array<std::uint8_t, 46> small{};
  auto full = shared::seal_to_server_message(message, cipher, small);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), SharedError::encoding(ErrorKind::BufferFull));
}

// A published test vector (NIST SP 800-38D / the GCM submission, test case
// 3: 96-bit IV, no additional data) wrapped in the datagram layout. The
// plaintext is no message, so a correct open authenticates it and then fails
// to decode it; any layout or nonce mistake fails the tag instead.
TEST(TunnelOpening, PublishedGcmVectorAuthenticates) {
  SessionCipher cipher = test_cipher();
  cipher.encryption_key = array_of<16>(hex("feffe9928665731c6d6a8f9467308308"));
  const auto nonce = array_of<12>(hex("cafebabefacedbaddecaf888"));
  Bytes field =
      hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
          "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
          "4d5c2af327cd64a62cf35abd2ba6fab4");
  Bytes datagram = raw_datagram(cipher.session_id, nonce, field);
  auto opened = shared::open_to_client_message(datagram, cipher);
  // The tag verifies here, so the failure comes from decoding the plaintext, not from
  // authentication.
  ASSERT_FALSE(opened.has_value());
  // Plaintext d9 31 ...: variant index 6361.
  EXPECT_EQ(opened.error(), SharedError::encoding(ErrorKind::UnknownVariant));

  // Flipping one tag bit turns the same datagram into an AEAD error, so authentication is checked
  // before any decoding.
  field.back() ^= 1;
  Bytes forged = raw_datagram(cipher.session_id, nonce, field);
  EXPECT_EQ(shared::open_to_client_message(forged, cipher).error(), SharedError::aead());
}

// Test case 2 of the same vectors: all-zero key, IV and 16-byte plaintext.
// Zeros decode as Pong(0) (the other 14 bytes trail the message) in this
// direction and as Ping in the other.
TEST(TunnelOpening, PublishedGcmVectorOpensToMessages) {
  SessionCipher cipher = test_cipher();
  cipher.encryption_key = {};
  const shared::Nonce nonce{};
  const Bytes field = hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  Bytes to_client = raw_datagram(cipher.session_id, nonce, field);
  // A separate copy is needed for each direction because opening decrypts the datagram it is
  // given.
  Bytes to_server = to_client;
  auto client = shared::open_to_client_message(to_client, cipher);
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  EXPECT_EQ(*client, pong(0));
  auto server = shared::open_message<ToServerMessages>(to_server, cipher);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(*server, ToServerMessages{ToServerMessages::Ping{}});
  // Decrypted in place.
  EXPECT_TRUE(std::all_of(to_client.begin() + 29, to_client.begin() + 45, [](auto b) { return b == 0; }));
}

// The cases show the order of checks. The header is parsed first, then the session id is compared,
// then the tag is checked, then the plaintext is decoded. A foreign id that parses gives
// InvalidSessionId even with a garbage field, while one that does not parse gives UnexpectedEnd.
TEST(TunnelOpening, EdgeCases) {
  const auto cipher = test_cipher();
  auto foreign = cipher.session_id;
  foreign[15] ^= 0x01;
  const shared::Nonce nonce{};
  const Bytes frame = {0xAA, 0xBB, 0xCC};
  // Plaintext Pong(9) followed by three bytes after the ciphertext field, which opening must
  // ignore.
  auto with_trailing = datagram_for_plaintext(cipher, {0x00, 0x09});
  with_trailing.insert(with_trailing.end(), {0x01, 0x02, 0x03});

  struct Case {
    const char* name;
    Bytes datagram;
    std::variant<ToClientMessages, SharedError> expected;
  };
  const Case cases[] = {
      {"empty datagram", {}, SharedError::encoding(ErrorKind::UnexpectedEnd)},
      {"27 bytes", Bytes(27, 0xA0), SharedError::encoding(ErrorKind::UnexpectedEnd)},
      {"28 bytes, no length",
       [&] {
         // An empty field yields 29 bytes; cutting to 28 leaves the id and nonce but no length
         // byte.
         auto d = raw_datagram(cipher.session_id, nonce, {});
         d.resize(28);
         return d;
       }(),
       SharedError::encoding(ErrorKind::UnexpectedEnd)},
      {"length past the end",
       [&] {
         // The length still says 20, but only 19 bytes follow.
         auto d = raw_datagram(cipher.session_id, nonce, Bytes(20));
         d.pop_back();
         return d;
       }(),
       SharedError::encoding(ErrorKind::UnexpectedEnd)},
      {"length varint never ends",
       [&] {
         // Replaces the length byte with twelve continuation bytes, so the varint never has a
         // final byte.
         Bytes d = raw_datagram(cipher.session_id, nonce, {});
         d.pop_back();
         d.insert(d.end(), 12, 0x80);
         return d;
       }(),
       SharedError::encoding(ErrorKind::BadVarint)},
      {"foreign id, parses", raw_datagram(foreign, nonce, Bytes(40, 0x55)), SharedError::invalid_session_id()},
      {"foreign id, first byte",
       [&] {
         // A validly sealed datagram whose first id byte no longer matches.
         auto d = datagram_for_plaintext(cipher, {0x00, 0x01});
         d[0] ^= 0x80;
         return d;
       }(),
       SharedError::invalid_session_id()},
      {"foreign id, does not parse", Bytes(foreign.begin(), foreign.end()),
       SharedError::encoding(ErrorKind::UnexpectedEnd)},
      {"16-byte field, empty plaintext", datagram_for_plaintext(cipher, {}),
       SharedError::encoding(ErrorKind::UnexpectedEnd)},
      {"unknown variant 02", datagram_for_plaintext(cipher, {0x02, 0x00}),
       SharedError::encoding(ErrorKind::UnknownVariant)},
      {"bad variant varint", datagram_for_plaintext(cipher, {0x80, 0x80, 0x80, 0x80, 0x10}),
       SharedError::encoding(ErrorKind::BadVarint)},
      {"over-long pong value", datagram_for_plaintext(cipher, {0x00, 0x80, 0x80, 0x80, 0x80, 0x00}), pong(0)},
      {"fifth value byte 0x10", datagram_for_plaintext(cipher, {0x00, 0x80, 0x80, 0x80, 0x80, 0x10}),
       SharedError::encoding(ErrorKind::BadVarint)},
      {"largest pong", datagram_for_plaintext(cipher, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), pong(4294967295u)},
      {"pong value missing", datagram_for_plaintext(cipher, {0x00}), SharedError::encoding(ErrorKind::UnexpectedEnd)},
      {"frame", datagram_for_plaintext(cipher, {0x01, 0x03, 0xAA, 0xBB, 0xCC}), ToClientMessages{EthernetFrame{frame}}},
      {"frame length past the end", datagram_for_plaintext(cipher, {0x01, 0x04, 0xAA, 0xBB, 0xCC}),
       SharedError::encoding(ErrorKind::UnexpectedEnd)},
      {"bytes after the message", datagram_for_plaintext(cipher, {0x00, 0x07, 0xEE, 0xEE}), pong(7)},
      {"bytes after the ciphertext field", with_trailing, pong(9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy so a failed open can be checked for leaving the datagram unchanged.
    Bytes datagram = c.datagram;
    auto opened = shared::open_to_client_message(datagram, cipher);
    if (auto* message = std::get_if<ToClientMessages>(&c.expected)) {
      ASSERT_TRUE(opened.has_value()) << opened.error().debug();
      EXPECT_EQ(*opened, *message);
    } else {
      EXPECT_EQ(describe(opened), std::get<SharedError>(c.expected).debug());
      EXPECT_EQ(datagram, c.datagram) << "a failed open changed the datagram";
    }
  }
}

TEST(TunnelOpening, CiphertextFieldShorterThanTagIsAead) {
  const auto cipher = test_cipher();
  // Every field length from 0 to 15 is shorter than the tag and is reported as an AEAD error, not
  // as an encoding error.
  for (std::size_t n = 0; n < 16; ++n) {
    Bytes datagram = raw_datagram(cipher.session_id, {}, Bytes(n, 0x42));
    EXPECT_EQ(describe(shared::open_to_client_message(datagram, cipher)), "Aead(Error)") << n;
  }
}

TEST(TunnelOpening, AnyFlippedBitFailsAuthentication) {
  const auto cipher = test_cipher();
  const Bytes frame(64, 0x5C);
  const auto sealed = *shared::seal_message(ToClientMessages{EthernetFrame{frame}}, cipher);
  // Plaintext is index, one-byte length and 64 bytes, 66 in all; the 82-byte field fits a one-byte
  // length, so the total is 111.
  ASSERT_EQ(sealed.size(), 28u + 1 + 2 + 64 + 16);
  // nonce 16..27, length 28, ciphertext 29..94, tag 95..110
  const std::size_t positions[] = {16, 21, 27, 29, 60, 94, 95, 103, 110};
  for (std::size_t pos : positions) {
    // `bit` takes only 0 and 7, flipping the lowest and highest bit of each chosen byte.
    for (int bit = 0; bit < 8; bit += 7) {
      Bytes datagram = sealed;
      datagram[pos] ^= static_cast<std::uint8_t>(1u << bit);
      const Bytes before = datagram;
      EXPECT_EQ(describe(shared::open_to_client_message(datagram, cipher)), "Aead(Error)") << pos << "/" << bit;
      EXPECT_EQ(datagram, before);
    }
  }
  Bytes intact = sealed;
  auto opened = shared::open_to_client_message(intact, cipher);
  ASSERT_TRUE(opened.has_value());
  // The frame points into the datagram, where the plaintext now is.
  const auto& f = std::get<EthernetFrame>(opened->value).frame;
  // 29 is where the ciphertext starts, plus the index byte and the length byte gives 31. The
  // opened frame is a view into the datagram, so the datagram must outlive it.
  EXPECT_EQ(f.data(), intact.data() + 31);
  EXPECT_EQ(*opened, (ToClientMessages{EthernetFrame{frame}}));
}

TEST(TunnelOpening, WrongKeyFailsAuthentication) {
  const auto cipher = test_cipher();
  auto other = cipher;
  other.encryption_key[0] ^= 0x01;
  auto sealed = *shared::seal_message(ToClientMessages{ToClientMessages::Pong{1}}, cipher);
  EXPECT_EQ(describe(shared::open_to_client_message(sealed, other)), "Aead(Error)");
}

std::expected<void, platform::IoError> failing_source(std::span<std::uint8_t>) {
  return std::unexpected(platform::IoError::from_os(87));
}
std::expected<void, platform::IoError> constant_source(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0x5A});
  return {};
}

// A frame laid at its place and sealed there gives a datagram of the same
// length as sealing the message whole, which opens to the same frame; the
// lengths straddle the varints' byte boundaries.
TEST(TunnelSealing, FrameSealedInPlace) {
  // The 7 extra 0xEE bytes past the sealed size check that only the returned count is used. For
  // length 12, the plaintext is 14 bytes and the field is 30 bytes with a one-byte length, so the
  // datagram is 59 bytes.
  const auto cipher = test_cipher();
  for (const std::size_t length : {std::size_t{0}, std::size_t{12}, std::size_t{111}, std::size_t{112},
                                   std::size_t{127}, std::size_t{128}, std::size_t{1514}, std::size_t{9000}}) {
    SCOPED_TRACE(length);
    Bytes frame(length);
    for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const ToServerMessages message{EthernetFrame{frame}};
    const std::size_t size = shared::sealed_size(message);
    Bytes out(size + 7, 0xEE);
    const std::size_t at = shared::sealed_frame_offset<ToServerMessages>(length);
    // The frame must fit inside the sealed datagram, since it is copied to `at` before sealing.
    ASSERT_LE(at + length, size);
    std::copy(frame.begin(), frame.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    auto sealed = shared::seal_frame_in_place<ToServerMessages>(out, length, cipher);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
    EXPECT_EQ(*sealed, size);
    auto opened = shared::open_message<ToServerMessages>(std::span(out).first(*sealed), cipher);
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    EXPECT_EQ(*opened, message);
    Bytes small(size - 1);
    EXPECT_EQ(shared::seal_frame_in_place<ToServerMessages>(small, length, cipher).error(),
              SharedError::encoding(codec::ErrorKind::BufferFull));
  }
}

// One thread seals and opens for more keys than it keeps set up (a relay
// serving many members): every datagram is sealed with its own key, opens
// with it, and with no other.
TEST(TunnelSealing, ManyKeysOnOneThreadInTurn) {
  std::vector<SessionCipher> ciphers(7, test_cipher());
  // The seven ciphers differ only in key byte 3. Three rounds reuse each key in turn, and each
  // datagram is tried first with the next key, which must fail.
  for (std::size_t k = 0; k < ciphers.size(); ++k) ciphers[k].encryption_key[3] = static_cast<std::uint8_t>(k);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < ciphers.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", key " << k);
      const auto message = ToClientMessages{ToClientMessages::Pong{static_cast<std::uint32_t>(k)}};
      auto sealed = *shared::seal_message(message, ciphers[k]);
      // The wrong-key attempt uses a copy so the original stays sealed for the real open.
      Bytes wrong = sealed;
      EXPECT_EQ(describe(shared::open_to_client_message(wrong, ciphers[(k + 1) % ciphers.size()])), "Aead(Error)");
      auto opened = shared::open_to_client_message(sealed, ciphers[k]);
      ASSERT_TRUE(opened.has_value()) << opened.error().debug();
      EXPECT_EQ(*opened, message);
    }
  }
}

TEST(TunnelNonce, FallbackSourceWhenPreferredFails) {
  // The preferred source fails, so the nonce bytes 16..27 must all come from the fallback's 0x5A
  // fill.
  shared::detail::set_random_sources(&failing_source, &constant_source);
  auto sealed = shared::seal_to_server_message({ToServerMessages::Ping{}}, test_cipher());
  // The sources are reset before any ASSERT can return early, so the override cannot leak into
  // later tests.
  shared::detail::set_random_sources(nullptr, nullptr);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(std::all_of(sealed->begin() + 16, sealed->begin() + 28, [](auto b) { return b == 0x5A; }));
  auto opened = shared::open_message<ToServerMessages>(*sealed, test_cipher());
  EXPECT_TRUE(opened.has_value());
}

// Copies the 12 nonce bytes that follow the 16-byte session id.
shared::Nonce nonce_of(const Bytes& datagram) {
  shared::Nonce n;
  std::copy_n(datagram.begin() + 16, n.size(), n.begin());
  return n;
}

// Nonces are drawn ahead in blocks; a forked child must not reuse its
// parent's, which would repeat a nonce under the same key.
TEST(TunnelNonce, ForkedChildDrawsItsOwnNonces) {
  const auto cipher = test_cipher();
  // The parent seals once before forking, so any block of nonces drawn ahead already exists when
  // the child starts.
  ASSERT_TRUE(shared::seal_to_server_message({ToServerMessages::Ping{}}, cipher));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const base::UniqueFd read_end(fds[0]);
  const base::UniqueFd write_end(fds[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child seals once and sends its nonce through the pipe. `_exit` ends it without running the
  // test framework's exit handling a second time.
  if (child == 0) {
    auto sealed = shared::seal_to_server_message({ToServerMessages::Ping{}}, cipher);
    const auto n = nonce_of(*sealed);
    const bool ok = ::write(write_end.get(), n.data(), n.size()) == static_cast<ssize_t>(n.size());
    ::_exit(ok ? 0 : 1);
  }
  // The parent seals after the fork; its nonce must differ from the child's.
  const auto parent = nonce_of(*shared::seal_to_server_message({ToServerMessages::Ping{}}, cipher));
  shared::Nonce from_child{};
  ASSERT_EQ(::read(read_end.get(), from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(parent, from_child);
}

TEST(TunnelNonceDeathTest, NoRandomSourcePanics) {
  // Both sources fail, so sealing aborts with the source's error in its message. EXPECT_EXIT runs
  // the statement in a child process, so the override never reaches other tests.
  EXPECT_EXIT(
      {
        shared::detail::set_random_sources(&failing_source, &failing_source);
        (void)shared::seal_to_server_message({ToServerMessages::Ping{}}, test_cipher());
      },
      testing::KilledBySignal(SIGABRT), "no random bytes for a nonce: Os \\{ code: 87");
}

}  // namespace
