#pragma once
// The inter-process message channel between the app and the admin service.
//
// A channel is one connected Unix-domain SOCK_SEQPACKET socket: the sending
// end writes whole messages, the receiving end reads them in the order sent.
// A message is its payload bytes plus an ordered list of channel ends; the
// ends reach the other process as descriptors of its own (SCM_RIGHTS), so
// handing an end over moves it to the peer. Every descriptor is close-on-exec.
//
// The first connection between the two processes goes through a one-shot
// server: a listening socket file named by a random UUID inside a private
// run-time directory (see run_directory()).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/unique_fd.hpp"
#include "codec/codec.hpp"
#include "platform/io_error.hpp"

namespace ipc {

struct Channel;
struct CreatedServer;

// The one error of every failed encode or decode; the codec's kind is kept
// for the debug form only.
struct SerializationError {
  static constexpr std::string_view kText = "Serialization/Deserialization error";

  codec::ErrorKind kind = codec::ErrorKind::UnexpectedEnd;

  // Always "Serialization/Deserialization error".
  std::string display() const { return std::string(kText); }
  // "SerializationError(UnexpectedEnd)".
  std::string debug() const;

  friend bool operator==(const SerializationError&, const SerializationError&) = default;
};

// The other end of the channel has gone.
struct Disconnected {
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};

// The error of a send, a receive or an accept.
struct ChannelError {
  std::variant<SerializationError, platform::IoError, Disconnected> value;

  static ChannelError encoding(SerializationError e) { return {e}; }
  static ChannelError io(platform::IoError e) { return {std::move(e)}; }
  static ChannelError disconnected() { return {Disconnected{}}; }

  bool is_disconnected() const { return std::holds_alternative<Disconnected>(value); }
  const platform::IoError* io_error() const { return std::get_if<platform::IoError>(&value); }

  // "Error in decoding or encoding: {}.", "Error in IO: {}." or "Ipc Disconnected."
  std::string display() const;
  // "Encoding(..)", "Io(..)" (the I/O error's debug form) or "Disconnected".
  std::string debug() const;

  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

using UniqueFd = base::UniqueFd;

// One end of a channel, owned, as it travels inside a message.
class Endpoint {
 public:
  enum class Side : std::uint8_t { Sending = 1, Receiving = 2 };

  Endpoint(Side side, UniqueFd fd) : side_(side), fd_(std::move(fd)) {}

  Side side() const { return side_; }
  int native_handle() const { return fd_.get(); }
  UniqueFd release_fd() && { return std::move(fd_); }

 private:
  Side side_;
  UniqueFd fd_;
};

// One message: the payload and the channel ends attached to it, in order.
struct Message {
  std::vector<std::uint8_t> payload;
  std::vector<Endpoint> ends;
};

// Limits of one message; larger ones fail to send with an I/O error of kind
// InvalidInput and are never delivered in part.
inline constexpr std::size_t kMaxPayloadSize = std::size_t{64} << 20;
inline constexpr std::size_t kMaxAttachedEnds = 64;

// How long a send waits for the peer to make room, and a connect for the
// server to take the connection. A peer that takes neither in time has
// lost the link.
inline constexpr std::chrono::milliseconds kSendLimit{5000};
inline constexpr std::chrono::milliseconds kConnectLimit{5000};

// The sending end of a channel. Copies share the one end; sends from any
// thread are serialised, one whole message at a time.
class Sender {
 public:
  // An end without a handle (as is a moved-from one): sends report
  // Disconnected.
  Sender();

  // Takes a sending end received in a message; a receiving end is refused
  // (returned as the error, untouched).
  static std::expected<Sender, Endpoint> from_endpoint(Endpoint end);

  // Sends the message whole. Its attached ends are closed here whatever the
  // outcome: on success they live on in the peer only. Nothing is queued or
  // retried after a failure. "Ipc Disconnected." when the receiving end is
  // gone (or this end was handed over). A peer that has not made room for
  // the message within kSendLimit fails it with an I/O error of kind
  // TimedOut and loses the link: this end (every copy) is closed, and later
  // sends report Disconnected.
  std::expected<void, ChannelError> send(Message message) const;

  // Detaches the end for attaching to a message. Every copy of this Sender
  // is left without a handle (their sends report Disconnected), so nothing
  // in this process keeps the channel open. Empty when already detached.
  std::optional<Endpoint> take_endpoint() const;

  // Whether this end still holds its descriptor.
  bool holds_handle() const;
  // Whether `a` and `b` are copies of one end.
  static bool same_end(const Sender& a, const Sender& b) { return a.state_ && a.state_ == b.state_; }

 private:
  struct State;
  explicit Sender(UniqueFd fd);
  friend std::expected<Channel, platform::IoError> channel();
  friend std::expected<Sender, platform::IoError> connect(std::string_view name, std::optional<uid_t> owner);

  std::shared_ptr<State> state_;
};

// The receiving end of a channel. One owner.
class Receiver {
 public:
  // An end without a handle: receiving fails with an I/O error.
  Receiver() = default;

  // Takes a receiving end received in a message; a sending end is refused.
  static std::expected<Receiver, Endpoint> from_endpoint(Endpoint end);

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;

  // Waits for the next whole message. Disconnected once every sending end
  // is closed and the queued messages have been read.
  std::expected<Message, ChannelError> recv();
  // As recv(), with a bound on the wait: an I/O error of kind TimedOut when
  // nothing arrived in time.
  std::expected<Message, ChannelError> recv_for(std::chrono::milliseconds bound);
  // Nothing waits: an empty result when no message is queued.
  std::expected<std::optional<Message>, ChannelError> try_recv();

  Endpoint into_endpoint() && { return Endpoint(Endpoint::Side::Receiving, std::move(fd_)); }
  int native_handle() const { return fd_.get(); }

 private:
  explicit Receiver(UniqueFd fd) : fd_(std::move(fd)) {}
  friend std::expected<Channel, platform::IoError> channel();
  friend class OneShotServer;

  UniqueFd fd_;
};

struct Channel {
  Sender sender;
  Receiver receiver;
};

// A fresh channel.
std::expected<Channel, platform::IoError> channel();

struct Accepted {
  Receiver receiver;
  Message first_message;
};

// A server under a generated name that accepts exactly one connection.
// Its socket file is removed when it has accepted or is destroyed.
class OneShotServer {
 public:
  // The name is a random version-4 UUID in its 36-character lower-case
  // hyphenated text.
  static std::expected<CreatedServer, platform::IoError> create();

  OneShotServer(OneShotServer&&) noexcept = default;
  OneShotServer& operator=(OneShotServer&&) noexcept;
  ~OneShotServer();

  // Waits for the connection and its first whole message. The server is
  // spent afterwards, whatever the outcome. Disconnected when the peer
  // closed before a whole message arrived.
  std::expected<Accepted, ChannelError> accept();
  // As accept(), with a bound on the whole wait: an I/O error of kind
  // TimedOut when it expires.
  std::expected<Accepted, ChannelError> accept_for(std::chrono::milliseconds bound);

  const std::string& name() const { return name_; }

 private:
  OneShotServer(UniqueFd directory, UniqueFd listener, std::string name)
      : directory_(std::move(directory)), listener_(std::move(listener)), name_(std::move(name)) {}
  std::expected<Accepted, ChannelError> accept_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  void close_listener();

  UniqueFd directory_;  // the run-time directory the socket file is in
  UniqueFd listener_;
  std::string name_;
};

struct CreatedServer {
  OneShotServer server;
  std::string name;
};

// Connects to the one-shot server of that name and gives the sending end.
// Fails with InvalidInput when the name is not the text of a UUID, with the
// system's error when no such server is open, and with TimedOut when the
// server takes no connection within kConnectLimit. With an `owner`, a
// server whose socket belongs to neither that user nor root is not
// connected to: PermissionDenied.
std::expected<Sender, platform::IoError> connect(std::string_view name, std::optional<uid_t> owner = std::nullopt);

// Whether `name` is the 36-character hyphenated text of a UUID (either case).
bool is_uuid_text(std::string_view name);

// The directory of the one-shot servers' socket files:
// $QUARRO_LAN_HOST_ROOT/run/ipc (default root /var/lib/quarro-lan-host).
std::filesystem::path run_directory();

}  // namespace ipc
