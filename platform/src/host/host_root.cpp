/*
 * Implements the state root's file primitives: the cross-process StateLock built on flock,
 * directory creation, atomic replacement of files through a synced temporary and rename,
 * whole-file reads, and hex text conversion. StateLock keeps a per-thread depth so nested locks in
 * one thread take the file lock only once, and only the outermost object owns the descriptor.
 * Functions report plain errno values instead of throwing.
 */
#include "host_root.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/unique_fd.hpp"

namespace platform::host {

namespace fs = std::filesystem;

int lock_file(int fd, bool wait) {
  // Retries only on EINTR; EWOULDBLOCK from the non-waiting form and every other errno are
  // returned as they are.
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {
thread_local int t_lock_depth = 0;
thread_local int t_lock_fd = -1;
}  // namespace

StateLock::StateLock() {
  // A nested lock in the same thread only counts; its fd_ stays empty and the outermost object
  // keeps the flock.
  if (t_lock_depth > 0) {
    ++t_lock_depth;
    return;
  }
  const fs::path root = state_root();
  if (int err = make_dirs(root); err != 0) {
    error_ = err;
    return;
  }
  const fs::path lock_path = root / ".lock";
  fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_) {
    error_ = errno;
    return;
  }
  if (int err = lock_file(fd_.get(), true); err != 0) {
    error_ = err;
    fd_.reset();
    return;
  }
  t_lock_fd = fd_.get();
  t_lock_depth = 1;
}

StateLock::~StateLock() {
  // A failed construction never changed the depth, so its destructor must not decrement it.
  if (error_ != 0) return;
  // Only the object whose decrement reaches zero releases the flock.
  if (--t_lock_depth > 0) return;
  if (fd_) {
    ::flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }
  t_lock_fd = -1;
}

int make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.value();
  return 0;
}

int write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path parent = path.parent_path();
  base::UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  return write_file_atomic_at(dir.get(), path.filename().string(), data, mode);
}

int write_file_atomic_at(int dir_fd, const std::string& name, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  base::UniqueFd fd;
  // A leftover of an earlier process with the same pid takes the next number.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    fd.reset(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd && errno != EEXIST) return errno;
  }
  if (!fd) return EEXIST;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      fd.reset();
      ::unlinkat(dir_fd, tmp.c_str(), 0);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor goes whatever the sync says; only the close's own
  // failure is read here.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return err;
  }
  // The rename comes after fsync so readers see either the old file or the complete new one; on
  // failure the temporary is removed and the target is untouched.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return err;
  }
  return 0;
}

std::expected<std::string, int> read_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    // Reads until end of file, retrying on EINTR; a read error discards the partial data.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Two lower-case digits per byte, high nibble first: bytes 0x0F 0xA0 give "0fa0".
std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Accepts either case; odd length or any non-hex character gives nullopt.
std::optional<std::string> hex_decode(std::string_view text) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace platform::host
