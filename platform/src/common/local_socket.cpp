/*
 * Builds local AF_UNIX SOCK_SEQPACKET messaging. Sockets are bound and connected by a name inside
 * an open Directory, and each send or receive moves one whole record plus any passed descriptors.
 * Blocking is chosen per call: connect_in bounds the wait with the send time-out, send_record with
 * a deadline sends non-blocking and waits in wait_writable, and receive_record either waits or
 * not. make_sealed_file, memory_file_info and read_at let a payload travel as a sealed memory file
 * whose descriptor is passed in a record. peer_has_left and is_record_socket check a connection's
 * state and kind.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::local_socket {

namespace {

std::expected<void, IoError> done_or_errno(int rc) {
  if (rc != 0) return std::unexpected(IoError::last_errno());
  return {};
}

// The address reaches the entry through /proc/self/fd and the directory handle, so the directory's
// own path length never counts against sun_path. Only this short path, with its NUL, must fit, or
// ENAMETOOLONG is returned. For example, handle 7 and name s give /proc/self/fd/7/s.
std::expected<sockaddr_un, IoError> address_in(const files::Directory& dir, const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}/{}", dir.native_handle(), name);
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

std::expected<UniqueFd, IoError> open() {
  // SOCK_SEQPACKET keeps record boundaries, so each recvmsg returns at most one sent record.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last_errno());
  return fd;
}

std::expected<std::pair<UniqueFd, UniqueFd>, IoError> pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(IoError::last_errno());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::expected<void, IoError> bind_in(int socket, const files::Directory& dir, const std::string& name) {
  auto addr = address_in(dir, name);
  if (!addr) return std::unexpected(addr.error());
  return done_or_errno(::bind(socket, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)));
}

std::expected<void, IoError> connect_in(int socket, const files::Directory& dir, const std::string& name,
                                        std::optional<std::chrono::milliseconds> bound) {
  auto addr = address_in(dir, name);
  if (!addr) return std::unexpected(addr.error());
  // A local connect waits for room in the server's queue as long as the
  // socket's send time-out says; a non-blocking one would not wait at all.
  auto set_timeout = [socket](std::chrono::milliseconds t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    return ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
  };
  // A zero SO_SNDTIMEO means waiting without limit, so a bound below 1 ms is raised to 1 ms; a
  // bound of 0 therefore waits at most 1 ms.
  if (bound && !set_timeout(std::max(*bound, std::chrono::milliseconds(1))))
    return std::unexpected(IoError::last_errno());
  const int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  // errno is saved before the setsockopt below can overwrite it.
  const int err = errno;
  // Restores the unlimited send time-out so that later sends on this socket are not cut short by
  // the connect bound.
  if (bound) (void)set_timeout(std::chrono::milliseconds(0));
  if (rc == 0) return {};
  // A bounded connect whose time-out runs out reports EAGAIN or EINPROGRESS; either is turned into
  // a time-out.
  if (bound && (err == EAGAIN || err == EINPROGRESS)) return std::unexpected(IoError::from_errno(ETIMEDOUT));
  return std::unexpected(IoError::from_errno(err));
}

std::expected<void, IoError> listen(int socket, int backlog) { return done_or_errno(::listen(socket, backlog)); }

std::expected<UniqueFd, IoError> accept(int listener) {
  for (;;) {
    // With no address buffer the peer's address is not returned. Accepted sockets are
    // close-on-exec, and a signal interruption retries.
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) return connection;
    if (errno != EINTR) return std::unexpected(IoError::last_errno());
  }
}

// Also false when either query fails, for instance when fd is not a socket.
bool is_record_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  int domain = 0;
  len = sizeof(domain);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return type == SOCK_SEQPACKET && domain == AF_UNIX;
}

std::expected<void, IoError> send_record(int socket, std::span<const std::span<const std::uint8_t>> parts,
                                         std::span<const int> fds,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (auto part : parts) {
    // Empty parts are dropped from the gather list because they add no bytes to the record.
    if (part.empty()) continue;
    iov.push_back(iovec{const_cast<std::uint8_t*>(part.data()), part.size()});
  }
  std::vector<std::uint8_t> control;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  if (!fds.empty()) {
    // A single SCM_RIGHTS control message carries every fd. CMSG_SPACE sizes the buffer with
    // alignment padding, and zero-filling it leaves no stray header bytes.
    control.assign(CMSG_SPACE(fds.size() * sizeof(int)), 0);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size() * sizeof(int));
  }
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. With a deadline the send never
  // blocks: when the queue is full, the loop waits for writability until the deadline and then
  // resends the whole record.
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  for (;;) {
    if (::sendmsg(socket, &msg, flags) >= 0) return {};
    if (errno == EINTR) continue;
    if (!deadline || (errno != EAGAIN && errno != EWOULDBLOCK)) return std::unexpected(IoError::last_errno());
    auto room = wait_writable(socket, deadline);
    if (!room) return std::unexpected(room.error());
    // false from wait_writable means the deadline passed before room appeared.
    if (!*room) return std::unexpected(IoError::from_errno(ETIMEDOUT));
  }
}

std::expected<Received, IoError> receive_record(int socket, std::span<std::uint8_t> buffer, std::size_t max_fds,
                                                bool wait) {
  // Control room for up to max_fds descriptors; more than that sets MSG_CTRUNC.
  std::vector<std::uint8_t> control(CMSG_SPACE(max_fds * sizeof(int)));
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  for (;;) {
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive. With wait false,
    // an empty queue fails with EAGAIN instead of blocking.
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    if (n >= 0) break;
    if (errno != EINTR) return std::unexpected(IoError::last_errno());
  }
  Received got;
  got.size = static_cast<std::size_t>(n);
  // Set when the record was longer than buffer or its descriptors did not fit; size is then the
  // number of bytes copied, not the record's length.
  got.truncated = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      // memcpy is used because CMSG_DATA need not be aligned for int.
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      got.fds.emplace_back(fd);
    }
  }
  return got;
}

// True when the peer hung up and nothing is still queued; a poll failure other than EINTR is also
// taken as gone.
bool peer_has_left(int socket) {
  pollfd p{socket, POLLRDHUP, 0};
  while (::poll(&p, 1, 0) < 0) {
    if (errno != EINTR) return true;
  }
  // No hang-up flag means the peer is still connected.
  if ((p.revents & (POLLRDHUP | POLLHUP)) == 0) return false;
  std::uint8_t byte;
  ssize_t queued;
  do {
    queued = ::recv(socket, &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT);
  } while (queued < 0 && errno == EINTR);
  // If a byte can be peeked, records remain to read, so the peer is not counted as gone yet; 0 or
  // an error means nothing is left.
  return queued <= 0;
}

namespace {

// Returns true when fd is ready and false once the deadline passes; with no deadline it waits
// without limit.
std::expected<bool, IoError> wait_for(int fd, short events,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounding up keeps a remainder under a millisecond from becoming a zero-timeout spin. A
      // past deadline clamps to 0 so poll checks once, and the cap keeps the value in int range.
      // Each retry after EINTR recomputes the time left.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return std::unexpected(IoError::last_errno());
  }
}

}  // namespace

std::expected<bool, IoError> wait_readable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return wait_for(fd, POLLIN, deadline);
}

std::expected<bool, IoError> wait_writable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  return wait_for(fd, POLLOUT, deadline);
}

std::expected<UniqueFd, IoError> make_sealed_file(std::span<const std::uint8_t> bytes) {
  // MFD_ALLOW_SEALING is needed for the seals added below; the name is only a label.
  UniqueFd file(::memfd_create("ipc-message", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return std::unexpected(IoError::last_errno());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_errno());
    }
    done += static_cast<std::size_t>(n);
  }
  // The receiver reads a file nobody can change any more.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::unexpected(IoError::last_errno());
  return file;
}

std::expected<MemoryFileInfo, IoError> memory_file_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_errno());
  // F_SEAL_SEAL is not required, because these three seals already stop any change to size or
  // contents.
  constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  // F_GET_SEALS fails on files that cannot be sealed, which reports the file as unsealed instead
  // of returning an error.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  return MemoryFileInfo{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                        seals >= 0 && (seals & kRequiredSeals) == kRequiredSeals};
}

std::expected<std::size_t, IoError> read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  for (;;) {
    // A short count, or 0 at or past the end, is returned as is; the file offset does not move.
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_errno());
  }
}

}  // namespace platform::local_socket
