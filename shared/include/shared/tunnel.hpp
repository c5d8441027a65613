#pragma once
// The tunnel's datagrams: the two message enums, their encoding, the error
// type, and sealing / opening with AES-128-GCM. The session key record is in
// "shared/session_cipher.hpp", the socket operations in "shared/tunnel_io.hpp".
//
// Sealing and opening are written over the message type, so the relay side
// (which opens ToServerMessages and seals ToClientMessages) uses the same
// code. Nothing here allocates per datagram: frames are spans, sealing writes
// into a caller's buffer and opening decrypts in place.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/codec.hpp"
#include "platform/io_error.hpp"
#include "shared/session_cipher.hpp"

namespace shared {

using Nonce = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kSessionIdSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// session_id and nonce, in clear at the head of every datagram.
inline constexpr std::size_t kClearHeaderSize = kSessionIdSize + kNonceSize;
// The receive buffer; larger datagrams are never opened.
inline constexpr std::size_t kMaxDatagramSize = 10000;

// The layout of one datagram. `ciphertext` is the encrypted message followed
// by the 16-byte tag; it points into the datagram it was read from.
struct SealedPacket {
  SessionId session_id{};
  Nonce nonce{};
  std::span<const std::uint8_t> ciphertext;
};

// Reads the fields of a datagram; bytes after the ciphertext field are ignored.
codec::Result<SealedPacket> read_sealed_packet(std::span<const std::uint8_t> datagram);

// One whole Ethernet frame, header included. Not owning: a frame sent refers
// to the caller's bytes, a frame received to the receive buffer.
struct EthernetFrame {
  std::span<const std::uint8_t> frame;

  friend bool operator==(const EthernetFrame& a, const EthernetFrame& b) {
    return std::ranges::equal(a.frame, b.frame);
  }
};

struct ToServerMessages {
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct PongEcho {
    std::uint32_t value;
    friend bool operator==(const PongEcho&, const PongEcho&) = default;
  };
  using EthernetFrame = shared::EthernetFrame;

  // Alternatives in variant-index order.
  std::variant<Ping, PongEcho, EthernetFrame> value;

  friend bool operator==(const ToServerMessages&, const ToServerMessages&) = default;
};

struct ToClientMessages {
  struct Pong {
    std::uint32_t value;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  using EthernetFrame = shared::EthernetFrame;

  std::variant<Pong, EthernetFrame> value;

  friend bool operator==(const ToClientMessages&, const ToClientMessages&) = default;
};

class SharedError {
 public:
  struct Io {
    platform::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Encoding {
    codec::ErrorKind kind;
    friend bool operator==(const Encoding&, const Encoding&) = default;
  };
  struct Aead {
    friend bool operator==(const Aead&, const Aead&) = default;
  };
  struct InvalidSessionId {
    friend bool operator==(const InvalidSessionId&, const InvalidSessionId&) = default;
  };

  std::variant<Io, Encoding, Aead, InvalidSessionId> value;

  static SharedError io(platform::IoError error) { return {Io{std::move(error)}}; }
  static SharedError encoding(codec::ErrorKind kind) { return {Encoding{kind}}; }
  static SharedError aead() { return {Aead{}}; }
  static SharedError invalid_session_id() { return {InvalidSessionId{}}; }

  // The I/O error's text, the encoding kind's text, "AEAD authentication error",
  // "Invalid session ID".
  std::string display() const;
  // Io(<io debug>), Encoding(<kind name>), Aead(Error), InvalidSessionId.
  std::string debug() const;

  friend bool operator==(const SharedError&, const SharedError&) = default;
};

template <typename T>
using SharedResult = std::expected<T, SharedError>;

// ---- Encoding of the messages (plaintext of a datagram) ----

std::size_t encoded_size(const ToServerMessages& message);
std::size_t encoded_size(const ToClientMessages& message);
void encode(const ToServerMessages& message, codec::Writer& out);
void encode(const ToClientMessages& message, codec::Writer& out);

// Decodes one message; bytes after it are ignored. Frames point into `input`.
template <typename Message>
codec::Result<Message> decode(std::span<const std::uint8_t> input);
template <>
codec::Result<ToServerMessages> decode<ToServerMessages>(std::span<const std::uint8_t> input);
template <>
codec::Result<ToClientMessages> decode<ToClientMessages>(std::span<const std::uint8_t> input);

// ---- Sealing and opening, either direction ----

// Bytes the sealed datagram of `message` takes.
template <typename Message>
std::size_t sealed_size(const Message& message) {
  const std::size_t n = encoded_size(message) + kTagSize;
  return kClearHeaderSize + codec::varint_size(n) + n;
}

// Encodes and seals `message` into `out` with a fresh random nonce; the
// datagram's length on success. `out` too small: Encoding(BufferFull).
template <typename Message>
SharedResult<std::size_t> seal_message(const Message& message, const SessionCipher& cipher,
                                       std::span<std::uint8_t> out);

// Sealing a frame that is already where its sealed datagram needs it, so
// that it is copied once (into place) and encrypted there: the frame's
// offset in the datagram of an EthernetFrame message of `frame_length`
// bytes, and the seal of such a message whose frame lies at that offset in
// `out`. Its result is seal_message's for the same frame.
template <typename Message>
std::size_t sealed_frame_offset(std::size_t frame_length);
template <typename Message>
SharedResult<std::size_t> seal_frame_in_place(std::span<std::uint8_t> out, std::size_t frame_length,
                                              const SessionCipher& cipher);

// The same, into a new vector (not for the per-frame path).
template <typename Message>
SharedResult<std::vector<std::uint8_t>> seal_message(const Message& message, const SessionCipher& cipher);

// Checks, authenticates, decrypts and decodes one datagram. On success the
// ciphertext in `datagram` has been replaced by the plaintext and a frame in
// the result points into `datagram`; on failure `datagram` is left as it was.
template <typename Message>
SharedResult<Message> open_message(std::span<std::uint8_t> datagram, const SessionCipher& cipher);

extern template SharedResult<std::size_t> seal_message(const ToServerMessages&, const SessionCipher&,
                                                       std::span<std::uint8_t>);
extern template SharedResult<std::size_t> seal_message(const ToClientMessages&, const SessionCipher&,
                                                       std::span<std::uint8_t>);
extern template SharedResult<std::vector<std::uint8_t>> seal_message(const ToServerMessages&, const SessionCipher&);
extern template SharedResult<std::vector<std::uint8_t>> seal_message(const ToClientMessages&, const SessionCipher&);
extern template std::size_t sealed_frame_offset<ToServerMessages>(std::size_t);
extern template SharedResult<std::size_t> seal_frame_in_place<ToServerMessages>(std::span<std::uint8_t>, std::size_t,
                                                                                const SessionCipher&);
extern template SharedResult<ToServerMessages> open_message(std::span<std::uint8_t>, const SessionCipher&);
extern template SharedResult<ToClientMessages> open_message(std::span<std::uint8_t>, const SessionCipher&);

// ---- The client's direction ----

inline SharedResult<std::size_t> seal_to_server_message(const ToServerMessages& message, const SessionCipher& cipher,
                                                        std::span<std::uint8_t> out) {
  return seal_message(message, cipher, out);
}

inline SharedResult<std::vector<std::uint8_t>> seal_to_server_message(const ToServerMessages& message,
                                                                      const SessionCipher& cipher) {
  return seal_message(message, cipher);
}

inline SharedResult<ToClientMessages> open_to_client_message(std::span<std::uint8_t> datagram,
                                                             const SessionCipher& cipher) {
  return open_message<ToClientMessages>(datagram, cipher);
}

}  // namespace shared
