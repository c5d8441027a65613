#include "ipc/channel.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "frame.hpp"

namespace ipc {

namespace codec = shared::codec;

std::string SerializationError::debug() const {
  return fmt::format("SerializationError({})", codec::error_name(kind));
}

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

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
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

ChannelError malformed(std::string_view what) {
  return ChannelError::io(platform::IoError::custom(
      platform::ErrorKind::InvalidData, fmt::format("malformed channel message: {}", what)));
}

bool is_disconnect_errno(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED;
}

ChannelError send_errno(int err) {
  if (is_disconnect_errno(err)) return ChannelError::disconnected();
  return ChannelError::io(platform::IoError::from_errno(err));
}

std::expected<UniqueFd, ChannelError> payload_to_memory_file(
    std::span<const std::uint8_t> payload) {
  UniqueFd file(::memfd_create("ipc-message", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return std::unexpected(ChannelError::io(platform::IoError::last_errno()));
  std::size_t done = 0;
  while (done < payload.size()) {
    ssize_t n = ::write(file.get(), payload.data() + done, payload.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChannelError::io(platform::IoError::last_errno()));
    }
    done += static_cast<std::size_t>(n);
  }
  // The receiver reads a file nobody can change any more.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return std::unexpected(ChannelError::io(platform::IoError::last_errno()));
  }
  return file;
}

std::expected<std::vector<std::uint8_t>, ChannelError> payload_from_memory_file(
    int fd, std::uint64_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(ChannelError::io(platform::IoError::last_errno()));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    return std::unexpected(malformed("payload file does not match its length"));
  }
  constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) {
    return std::unexpected(malformed("payload file is not sealed"));
  }
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < payload.size()) {
    ssize_t n = ::pread(fd, payload.data() + done, payload.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ChannelError::io(platform::IoError::last_errno()));
    }
    if (n == 0) return std::unexpected(malformed("payload file ended early"));
    done += static_cast<std::size_t>(n);
  }
  return payload;
}

// After a read of nothing: the end of the stream, or an empty record from a
// peer that is still there. Records still queued after it mean a record
// too: the end comes last.
bool peer_has_left(int socket) {
  pollfd p{socket, POLLRDHUP, 0};
  while (::poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return true;
  }
  if ((p.revents & (POLLRDHUP | POLLHUP)) == 0) return false;
  std::uint8_t byte;
  ssize_t queued;
  do {
    queued = ::recv(socket, &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT);
  } while (queued < 0 && errno == EINTR);
  return queued <= 0;
}

bool is_channel_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  int domain = 0;
  len = sizeof(domain);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return type == SOCK_SEQPACKET && domain == AF_UNIX;
}

}  // namespace

std::expected<void, ChannelError> send_message(int socket, Message message, bool force_file) {
  if (message.payload.size() > kMaxPayloadSize) {
    return std::unexpected(ChannelError::io(platform::IoError::custom(
        platform::ErrorKind::InvalidInput, "message payload too large for the channel")));
  }
  if (message.ends.size() > kMaxAttachedEnds) {
    return std::unexpected(ChannelError::io(platform::IoError::custom(
        platform::ErrorKind::InvalidInput, "too many channel ends attached to one message")));
  }
  for (const auto& end : message.ends) {
    if (end.native_handle() < 0) {
      return std::unexpected(ChannelError::io(platform::IoError::custom(
          platform::ErrorKind::InvalidInput, "an attached channel end holds no handle")));
    }
  }
  const bool inline_payload = !force_file && message.payload.size() <= kInlinePayloadLimit;

  std::vector<std::uint8_t> header;
  header.reserve(2 + message.ends.size() + 8);
  header.push_back(inline_payload ? kInline : kMemoryFile);
  header.push_back(static_cast<std::uint8_t>(message.ends.size()));
  for (const auto& end : message.ends) header.push_back(static_cast<std::uint8_t>(end.side()));

  std::vector<int> fds;
  fds.reserve(message.ends.size() + 1);
  for (const auto& end : message.ends) fds.push_back(end.native_handle());

  UniqueFd file;
  if (!inline_payload) {
    auto made = payload_to_memory_file(message.payload);
    if (!made) return std::unexpected(made.error());
    file = std::move(*made);
    fds.push_back(file.get());
    std::uint64_t size = message.payload.size();
    for (int i = 0; i < 8; ++i) header.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  }

  std::array<iovec, 2> iov{};
  iov[0].iov_base = header.data();
  iov[0].iov_len = header.size();
  std::size_t iov_count = 1;
  if (inline_payload && !message.payload.empty()) {
    iov[1].iov_base = message.payload.data();
    iov[1].iov_len = message.payload.size();
    iov_count = 2;
  }

  std::vector<std::uint8_t> control;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov_count;
  if (!fds.empty()) {
    control.assign(CMSG_SPACE(fds.size() * sizeof(int)), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
  }

  for (;;) {
    if (::sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return {};
    int err = errno;
    if (err == EINTR) continue;
    // A record larger than the socket's buffer: send the payload as a file.
    if (err == EMSGSIZE && inline_payload) return send_message(socket, std::move(message), true);
    return std::unexpected(send_errno(err));
  }
}

std::expected<std::optional<Message>, ChannelError> receive_message(int socket, bool wait) {
  std::vector<std::uint8_t> buffer(kMaxRecordSize);
  std::vector<std::uint8_t> control(CMSG_SPACE((kMaxAttachedEnds + 1) * sizeof(int)));
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();

  ssize_t n;
  for (;;) {
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (n >= 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (!wait && (err == EAGAIN || err == EWOULDBLOCK)) return std::optional<Message>{};
    if (is_disconnect_errno(err)) return std::unexpected(ChannelError::disconnected());
    return std::unexpected(ChannelError::io(platform::IoError::from_errno(err)));
  }

  // Take ownership of every descriptor first, so that none leaks on error.
  std::vector<UniqueFd> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.emplace_back(fd);
    }
  }

  if (n == 0) {
    if (peer_has_left(socket)) return std::unexpected(ChannelError::disconnected());
    return std::unexpected(malformed("empty record"));
  }
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
    return std::unexpected(malformed("truncated"));

  std::span<const std::uint8_t> record(buffer.data(), static_cast<std::size_t>(n));
  if (record.size() < 2) return std::unexpected(malformed("short header"));
  const std::uint8_t placement = record[0];
  const std::size_t end_count = record[1];
  if (placement != kInline && placement != kMemoryFile) {
    return std::unexpected(malformed("unknown payload placement"));
  }
  if (end_count > kMaxAttachedEnds || record.size() < 2 + end_count) {
    return std::unexpected(malformed("bad end list"));
  }
  const std::size_t expected_fds = end_count + (placement == kMemoryFile ? 1 : 0);
  if (fds.size() != expected_fds) return std::unexpected(malformed("descriptor count mismatch"));

  Message message;
  message.ends.reserve(end_count);
  for (std::size_t i = 0; i < end_count; ++i) {
    const std::uint8_t side = record[2 + i];
    if (side != static_cast<std::uint8_t>(Endpoint::Side::Sending) &&
        side != static_cast<std::uint8_t>(Endpoint::Side::Receiving)) {
      return std::unexpected(malformed("unknown end side"));
    }
    if (!is_channel_socket(fds[i].get()))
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
std::expected<bool, ChannelError> wait_readable(
    int socket, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      timeout_ms =
          static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
    }
    pollfd p{socket, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return std::unexpected(ChannelError::io(platform::IoError::last_errno()));
  }
}

ChannelError timed_out() {
  return ChannelError::io(platform::IoError::from_kind(platform::ErrorKind::TimedOut));
}

}  // namespace detail

// ---------------------------------------------------------------------------

struct Sender::State {
  std::mutex mutex;
  UniqueFd fd;
};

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
  return detail::send_message(state_->fd.get(), std::move(message), false);
}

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
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(platform::IoError::last_errno());
  }
  return Channel{Sender(UniqueFd(fds[0])), Receiver(UniqueFd(fds[1]))};
}

}  // namespace ipc
