/*
 * Implements the channel on the platform local-socket calls: each message goes out as one
 * SEQPACKET record whose header gives the sides of the attached ends, with the payload either
 * inline or in a sealed memory file. Sender keeps its descriptor in state shared by every copy and
 * serialises sends with a mutex. Receiver owns its descriptor and reads through receive_message,
 * which checks the header against the descriptors that arrived. Peer-gone errno values become
 * Disconnected.
 */
#include "ipc/channel.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <mutex>

#include "frame.hpp"
#include "platform/local_socket.hpp"

namespace ipc {

namespace local_socket = platform::local_socket;

std::string SerializationError::debug() const { return fmt::format("SerializationError({})", codec::error_name(kind)); }

// Wraps the alternative's own display text; for example, an encoding error gives "Error in
// decoding or encoding: Serialization/Deserialization error."
std::string ChannelError::display() const {
  if (const auto* e = std::get_if<SerializationError>(&value)) {
    return fmt::format("Error in decoding or encoding: {}.", e->display());
  }
  if (const auto* e = std::get_if<platform::IoError>(&value)) {
    return fmt::format("Error in IO: {}.", e->display());
  }
  return "Ipc Disconnected.";
}

std::string ChannelError::debug() const {
  if (const auto* e = std::get_if<SerializationError>(&value)) {
    return fmt::format("Encoding({})", e->debug());
  }
  if (const auto* e = std::get_if<platform::IoError>(&value)) {
    return fmt::format("Io({})", e->debug());
  }
  return "Disconnected";
}

// ---------------------------------------------------------------------------
// Framing. One message is one SEQPACKET record:
//   byte 0      payload placement: 0 inline, 1 in a sealed memory file
//   byte 1      number of attached ends n
//   n bytes     the side of each end (Endpoint::Side)
//   then        the payload (inline), or its length as 8 bytes little-endian
// The record's SCM_RIGHTS carry the n ends in order, then the memory file.
// Large payloads go through the memory file because a record must fit in
// the socket's send buffer; this keeps every message a single record, so
// messages from several threads can never interleave.

namespace detail {

namespace {

constexpr std::uint8_t kInline = 0;
constexpr std::uint8_t kMemoryFile = 1;

// Every framing violation a receiver finds becomes an I/O error of kind InvalidData with this
// prefix, never Disconnected, so a bad record costs only itself.
ChannelError malformed(std::string_view what) {
  return ChannelError::io(
      platform::IoError::custom(platform::ErrorKind::InvalidData, fmt::format("malformed channel message: {}", what)));
}

// These errno values mean the peer has closed or was never connected; send and receive report them
// as Disconnected rather than as I/O errors.
bool is_disconnect(const platform::IoError& error) {
  const auto err = error.host_errno();
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED;
}

ChannelError send_failure(platform::IoError error) {
  if (is_disconnect(error)) return ChannelError::disconnected();
  return ChannelError::io(std::move(error));
}

std::expected<UniqueFd, ChannelError> payload_to_memory_file(std::span<const std::uint8_t> payload) {
  auto file = local_socket::make_sealed_file(payload);
  if (!file) return std::unexpected(ChannelError::io(std::move(file.error())));
  return std::move(*file);
}

// The received file must be regular, sealed and exactly the length given in the header, so its
// contents and length are fixed before they are read.
std::expected<std::vector<std::uint8_t>, ChannelError> payload_from_memory_file(int fd, std::uint64_t size) {
  auto info = local_socket::memory_file_info(fd);
  if (!info) return std::unexpected(ChannelError::io(std::move(info.error())));
  if (!info->regular || info->size != size) {
    return std::unexpected(malformed("payload file does not match its length"));
  }
  if (!info->sealed) return std::unexpected(malformed("payload file is not sealed"));
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(size));
  std::size_t done = 0;
  // Reads at explicit offsets until the buffer is full. A zero-byte read before that means the
  // file is shorter than it reported, which is malformed.
  while (done < payload.size()) {
    auto n = local_socket::read_at(fd, std::span(payload).subspan(done), done);
    if (!n) return std::unexpected(ChannelError::io(std::move(n.error())));
    if (*n == 0) return std::unexpected(malformed("payload file ended early"));
    done += *n;
  }
  return payload;
}

}  // namespace

std::expected<void, ChannelError> send_message(int socket, Message message, bool force_file,
                                               std::chrono::steady_clock::time_point deadline) {
  // The limits are checked before anything is built, so an oversized message is never delivered in
  // part; its ends still close with `message` on return.
  if (message.payload.size() > kMaxPayloadSize) {
    return std::unexpected(ChannelError::io(
        platform::IoError::custom(platform::ErrorKind::InvalidInput, "message payload too large for the channel")));
  }
  if (message.ends.size() > kMaxAttachedEnds) {
    return std::unexpected(ChannelError::io(
        platform::IoError::custom(platform::ErrorKind::InvalidInput, "too many channel ends attached to one message")));
  }
  // Refusing an empty end keeps the header's end count equal to the number of descriptors actually
  // sent.
  for (const auto& end : message.ends) {
    if (end.native_handle() < 0) {
      return std::unexpected(ChannelError::io(
          platform::IoError::custom(platform::ErrorKind::InvalidInput, "an attached channel end holds no handle")));
    }
  }
  // force_file is set only by the EMSGSIZE retry below, to move the same payload into a memory
  // file.
  const bool inline_payload = !force_file && message.payload.size() <= kInlinePayloadLimit;

  std::vector<std::uint8_t> header;
  header.reserve(2 + message.ends.size() + 8);
  header.push_back(inline_payload ? kInline : kMemoryFile);
  header.push_back(static_cast<std::uint8_t>(message.ends.size()));
  for (const auto& end : message.ends) header.push_back(static_cast<std::uint8_t>(end.side()));

  std::vector<int> fds;
  fds.reserve(message.ends.size() + 1);
  for (const auto& end : message.ends) fds.push_back(end.native_handle());

  // The memory file goes after the ends as the record's last descriptor, where receive_message
  // looks for it. `file` closes this process's copy on return.
  UniqueFd file;
  if (!inline_payload) {
    auto made = payload_to_memory_file(message.payload);
    if (!made) return std::unexpected(made.error());
    file = std::move(*made);
    fds.push_back(file.get());
    std::uint64_t size = message.payload.size();
    // Little-endian length: a 300-byte payload appends 2C 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) header.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  }

  const std::span<const std::uint8_t> parts[] = {
      header, inline_payload ? std::span<const std::uint8_t>(message.payload) : std::span<const std::uint8_t>()};
  // One deadline covers both this attempt and the memory-file retry, so a send never waits past
  // the limit the caller set.
  auto sent = local_socket::send_record(socket, parts, fds, deadline);
  if (sent) return {};
  // A record larger than the socket's buffer: send the payload as a file.
  if (sent.error().host_errno() == EMSGSIZE && inline_payload)
    return send_message(socket, std::move(message), true, deadline);
  // Becomes an I/O error of kind TimedOut, the result Sender::send checks for before closing its
  // end.
  if (sent.error().host_errno() == ETIMEDOUT) return std::unexpected(timed_out());
  return std::unexpected(send_failure(std::move(sent.error())));
}

std::expected<std::optional<Message>, ChannelError> receive_message(int socket, bool wait) {
  // Room is made for the largest end list plus the payload file. A record that did not fit is
  // flagged `truncated` and rejected below.
  std::vector<std::uint8_t> buffer(kMaxRecordSize);
  auto got = local_socket::receive_record(socket, buffer, kMaxAttachedEnds + 1, wait);
  if (!got) {
    const auto err = got.error().host_errno();
    if (!wait && (err == EAGAIN || err == EWOULDBLOCK)) return std::optional<Message>{};
    if (is_disconnect(got.error())) return std::unexpected(ChannelError::disconnected());
    return std::unexpected(ChannelError::io(std::move(got.error())));
  }
  // Every descriptor that came is owned from here on, so that none leaks on error.
  std::vector<UniqueFd>& fds = got->fds;

  // A zero-length read is either the peer's end of connection or an empty record sent on purpose.
  // peer_has_left tells the two apart, so an empty record is never taken for a disconnect.
  if (got->size == 0) {
    if (local_socket::peer_has_left(socket)) return std::unexpected(ChannelError::disconnected());
    return std::unexpected(malformed("empty record"));
  }
  if (got->truncated) return std::unexpected(malformed("truncated"));

  std::span<const std::uint8_t> record(buffer.data(), got->size);
  if (record.size() < 2) return std::unexpected(malformed("short header"));
  const std::uint8_t placement = record[0];
  const std::size_t end_count = record[1];
  if (placement != kInline && placement != kMemoryFile) {
    return std::unexpected(malformed("unknown payload placement"));
  }
  // For example, a record of just 01 03 fails here, since its three side bytes are missing.
  if (end_count > kMaxAttachedEnds || record.size() < 2 + end_count) {
    return std::unexpected(malformed("bad end list"));
  }
  const std::size_t expected_fds = end_count + (placement == kMemoryFile ? 1 : 0);
  // The descriptors must match the header exactly: n ends, plus one for a memory file. With any
  // surplus or shortfall, the record is dropped and everything in `fds` closes on return.
  if (fds.size() != expected_fds) return std::unexpected(malformed("descriptor count mismatch"));

  Message message;
  message.ends.reserve(end_count);
  for (std::size_t i = 0; i < end_count; ++i) {
    const std::uint8_t side = record[2 + i];
    if (side != static_cast<std::uint8_t>(Endpoint::Side::Sending) &&
        side != static_cast<std::uint8_t>(Endpoint::Side::Receiving)) {
      return std::unexpected(malformed("unknown end side"));
    }
    // Each attached descriptor must itself be a record socket, so a pipe or file sent where an end
    // belongs is refused.
    if (!local_socket::is_record_socket(fds[i].get()))
      return std::unexpected(malformed("attached end is not a channel"));
    message.ends.emplace_back(static_cast<Endpoint::Side>(side), std::move(fds[i]));
  }

  auto body = record.subspan(2 + end_count);
  if (placement == kInline) {
    message.payload.assign(body.begin(), body.end());
  } else {
    if (body.size() != 8) return std::unexpected(malformed("bad payload length"));
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i) size |= std::uint64_t{body[static_cast<std::size_t>(i)]} << (8 * i);
    if (size > kMaxPayloadSize) return std::unexpected(malformed("payload too large"));
    auto payload = payload_from_memory_file(fds.back().get(), size);
    if (!payload) return std::unexpected(payload.error());
    message.payload = std::move(*payload);
  }
  return std::optional<Message>(std::move(message));
}

// Waits until `socket` is readable or the deadline passes: false on timeout.
std::expected<bool, ChannelError> wait_readable(int socket,
                                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ready = local_socket::wait_readable(socket, deadline);
  if (!ready) return std::unexpected(ChannelError::io(std::move(ready.error())));
  return *ready;
}

ChannelError timed_out() { return ChannelError::io(platform::IoError::from_kind(platform::ErrorKind::TimedOut)); }

}  // namespace detail

// ---------------------------------------------------------------------------

struct Sender::State {
  // Sends, take_endpoint and holds_handle all lock this, so a whole message goes out before
  // another send or a detach can touch the descriptor.
  std::mutex mutex;
  UniqueFd fd;
};

// Has state but no descriptor, so send reports Disconnected and take_endpoint gives nothing.
Sender::Sender() : state_(std::make_shared<State>()) {}

Sender::Sender(UniqueFd fd) : state_(std::make_shared<State>()) { state_->fd = std::move(fd); }

std::expected<Sender, Endpoint> Sender::from_endpoint(Endpoint end) {
  if (end.side() != Endpoint::Side::Sending) return std::unexpected(std::move(end));
  return Sender(std::move(end).release_fd());
}

std::expected<void, ChannelError> Sender::send(Message message) const {
  if (!state_) return std::unexpected(ChannelError::disconnected());
  std::lock_guard lock(state_->mutex);
  if (!state_->fd) return std::unexpected(ChannelError::disconnected());
  auto sent =
      detail::send_message(state_->fd.get(), std::move(message), false, std::chrono::steady_clock::now() + kSendLimit);
  // A peer that takes nothing for that long is gone as far as this end is
  // concerned: the end is closed, so the peer sees the link end and no
  // later send waits on it again.
  if (!sent && sent.error().io_error() != nullptr && sent.error().io_error()->kind() == platform::ErrorKind::TimedOut)
    state_->fd.reset();
  return sent;
}

// Moving the descriptor out of the shared state empties it for every copy at once.
std::optional<Endpoint> Sender::take_endpoint() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->fd) return std::nullopt;
  return Endpoint(Endpoint::Side::Sending, std::move(state_->fd));
}

bool Sender::holds_handle() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->fd.valid();
}

std::expected<Receiver, Endpoint> Receiver::from_endpoint(Endpoint end) {
  if (end.side() != Endpoint::Side::Receiving) return std::unexpected(std::move(end));
  return Receiver(std::move(end).release_fd());
}

std::expected<Message, ChannelError> Receiver::recv() {
  auto got = detail::receive_message(fd_.get(), true);
  if (!got) return std::unexpected(std::move(got.error()));
  return std::move(**got);
}

// The deadline is fixed once, so repeated waits share the one bound. If the socket is readable but
// no message is queued, the loop goes back to waiting rather than returning empty.
std::expected<Message, ChannelError> Receiver::recv_for(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto ready = detail::wait_readable(fd_.get(), deadline);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::unexpected(detail::timed_out());
    auto got = detail::receive_message(fd_.get(), false);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got) return std::move(**got);
  }
}

std::expected<std::optional<Message>, ChannelError> Receiver::try_recv() {
  return detail::receive_message(fd_.get(), false);
}

std::expected<Channel, platform::IoError> channel() {
  auto ends = local_socket::pair();
  if (!ends) return std::unexpected(std::move(ends.error()));
  return Channel{Sender(std::move(ends->first)), Receiver(std::move(ends->second))};
}

}  // namespace ipc
