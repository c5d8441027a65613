/*
 * Encodes and decodes the manager's records as little-endian fields, and moves each record whole
 * over a SOCK_SEQPACKET socket under a deadline. Writer appends fields to a growing byte string.
 * Reader walks a view with a cursor; after a short read it keeps failed_ set, so every later read
 * yields zero or empty and callers can check failed() or complete() once at the end. send_record
 * and recv_record make non-blocking calls and fall back to wait_for's poll loop while the socket
 * is not ready. unix_address builds the address of a socket path, including paths too long for
 * sun_path.
 */
#include "wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace platform::scm::host {

namespace wire {

// Least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01.
Writer& Writer::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

// Low half first, then high half, the order Reader::u64 joins them back.
Writer& Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v));
  return u32(static_cast<std::uint32_t>(v >> 32));
}

// The length counts UTF-16 code units, not bytes, and each unit goes low byte first: u"AB" encodes
// as 02 00 00 00 41 00 42 00.
Writer& Writer::text(std::u16string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  for (char16_t c : s) {
    data_.push_back(static_cast<char>(c & 0xFF));
    data_.push_back(static_cast<char>(c >> 8));
  }
  return *this;
}

// `s` must be null-terminated, because its length is found by scanning to the first zero unit. An
// empty present string (flag 1, length 0) stays distinct from an absent one (flag 0 alone).
Writer& Writer::optional_text(const char16_t* s) {
  if (s == nullptr) return u32(0);
  u32(1);
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return text(std::u16string_view(s, n));
}

Writer& Writer::optional_text(const std::optional<std::u16string>& s) {
  if (!s) return u32(0);
  u32(1);
  return text(*s);
}

Writer& Writer::texts(const std::vector<std::u16string>& list) {
  u32(static_cast<std::uint32_t>(list.size()));
  for (const auto& s : list) text(s);
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  data_.append(reinterpret_cast<const char*>(b.data()), b.size());
  return *this;
}

// The field order here is the format; Reader::status reads the same seven fields in the same
// order.
Writer& Writer::status(const ServiceStatus& s) {
  return u32(s.service_type)
      .u32(s.current_state)
      .u32(s.controls_accepted)
      .u32(s.win32_exit_code)
      .u32(s.service_specific_exit_code)
      .u32(s.check_point)
      .u32(s.wait_hint);
}

// Three numbers, then five optional texts, in the order Reader::settings reads them.
Writer& Writer::settings(const ServiceSettings& s) {
  return u32(s.service_type)
      .u32(s.start_type)
      .u32(s.error_control)
      .optional_text(s.binary_path)
      .optional_text(s.load_order_group)
      .optional_text(s.dependencies)
      .optional_text(s.account)
      .optional_text(s.display_name);
}

// Written as size minus position so nothing can wrap: pos_ never passes data_.size(), and a huge
// `n` is never added before the check. Once failed_ is set, every later take fails as well.
bool Reader::take(std::size_t n, const char** at) {
  if (failed_ || data_.size() - pos_ < n) {
    failed_ = true;
    return false;
  }
  *at = data_.data() + pos_;
  pos_ += n;
  return true;
}

std::uint32_t Reader::u32() {
  const char* p = nullptr;
  if (!take(4, &p)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Both halves are read even when the first fails; the second then also returns 0.
std::uint64_t Reader::u64() {
  std::uint64_t lo = u32();
  std::uint64_t hi = u32();
  return lo | (hi << 32);
}

// The 2n bytes are claimed before the string is allocated, so a large length in a short record
// fails rather than allocates. The count is widened to size_t before doubling.
std::u16string Reader::text() {
  std::uint32_t n = u32();
  const char* p = nullptr;
  if (!take(2 * static_cast<std::size_t>(n), &p)) return {};
  std::u16string out(n, u'\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] =
        static_cast<char16_t>(static_cast<unsigned char>(p[2 * i]) | (static_cast<unsigned char>(p[2 * i + 1]) << 8));
  return out;
}

// A flag of 0 means absent without failing. Any flag above 1 marks the whole record malformed.
std::optional<std::u16string> Reader::optional_text() {
  std::uint32_t present = u32();
  if (present > 1) failed_ = true;
  if (present != 1 || failed_) return std::nullopt;
  return text();
}

// A count of 1000 with 40 bytes left fails at once, before any entry is read; otherwise the loop
// stops at the first failed text.
std::vector<std::u16string> Reader::texts() {
  std::uint32_t n = u32();
  std::vector<std::u16string> out;
  // Each entry takes at least its length field.
  if (n > (data_.size() - pos_) / 4) failed_ = true;
  for (std::uint32_t i = 0; i < n && !failed_; ++i) out.push_back(text());
  return out;
}

// The bytes are copied out, so the result stays valid after the record's buffer is gone.
std::vector<std::uint8_t> Reader::bytes() {
  std::uint32_t n = u32();
  const char* p = nullptr;
  if (!take(n, &p)) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

ServiceStatus Reader::status() {
  ServiceStatus s;
  s.service_type = u32();
  s.current_state = u32();
  s.controls_accepted = u32();
  s.win32_exit_code = u32();
  s.service_specific_exit_code = u32();
  s.check_point = u32();
  s.wait_hint = u32();
  return s;
}

ServiceSettings Reader::settings() {
  ServiceSettings s;
  s.service_type = u32();
  s.start_type = u32();
  s.error_control = u32();
  s.binary_path = optional_text();
  s.load_order_group = optional_text();
  s.dependencies = optional_text();
  s.account = optional_text();
  s.display_name = optional_text();
  return s;
}

// The timeout is recomputed on each pass from the time left and rounded up to whole milliseconds,
// so poll does not wake before the deadline. It is capped at one hour to fit an int. No deadline
// means -1, which waits without limit.
int wait_for(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    // A timeout that ends while time remains comes from the one-hour cap, so the wait continues.
    if (n == 0 && deadline && Clock::now() < *deadline) continue;
    // Only an error or invalid descriptor with none of the requested events counts as failure.
    // POLLHUP alone returns as ready, and the next send or recv then reports the state.
    if (n > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) return -1;
    return n;
  }
}

// MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. MSG_DONTWAIT leaves all
// waiting to `deadline`.
int send_record(int fd, std::string_view record, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::send(fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(record.size())) return 0;
    if (n >= 0) return EMSGSIZE;  // a record is sent whole or not at all
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    int ready = wait_for(fd, POLLOUT, deadline);
    if (ready == 0) return ETIMEDOUT;
    // A poll error flag sets no errno of its own, so EPIPE stands in when errno is 0.
    if (ready < 0) return errno != 0 ? errno : EPIPE;
  }
}

// The buffer is one byte over the limit, and MSG_TRUNC makes recv return the record's full length
// even when cut. A 70000-byte record therefore returns 70000 and gives EMSGSIZE instead of being
// taken as 65537 bytes.
std::expected<std::string, int> recv_record(int fd, std::optional<Clock::time_point> deadline) {
  std::string buf(kMaxRecord + 1, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n > static_cast<ssize_t>(kMaxRecord)) return std::unexpected(EMSGSIZE);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // A zero-byte read is taken as the peer's orderly close.
    if (n == 0) return std::unexpected(ECONNRESET);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
    int ready = wait_for(fd, POLLIN, deadline);
    if (ready == 0) return std::unexpected(ETIMEDOUT);
    if (ready < 0) return std::unexpected(errno != 0 ? errno : ECONNRESET);
  }
}

std::filesystem::path scm_dir(const std::filesystem::path& root) { return root / "scm"; }
std::filesystem::path socket_path(const std::filesystem::path& root) { return scm_dir(root) / kSocketName; }

// If the path does not fit sun_path, its parent folder is opened with O_PATH and reached as
// /proc/self/fd/N/<name>. The caller must keep `*dir_fd` open until bind or connect has used the
// address. When even that form is too long, false is returned.
bool unix_address(const std::filesystem::path& path, sockaddr_un* addr, socklen_t* len, Fd* dir_fd) {
  dir_fd->reset();
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr->sun_path) {
    dir_fd->reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*dir_fd) return false;
    p = fmt::format("/proc/self/fd/{}/{}", dir_fd->get(), path.filename().string());
    if (p.size() >= sizeof addr->sun_path) return false;
  }
  std::memcpy(addr->sun_path, p.c_str(), p.size() + 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return true;
}

}  // namespace wire
}  // namespace platform::scm::host
