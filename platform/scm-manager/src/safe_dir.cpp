/*
 * Wraps a directory descriptor so that every file operation goes through openat, mkdirat and
 * unlinkat relative to a folder that was already opened and checked, and no full path is resolved
 * again. open_root is the one step taken by path. folder and drop_box each go down one name from a
 * held folder. The file methods act on single names inside the held folder. Files are opened
 * through open_file, which refuses links and anything that is not a regular file. Errors come back
 * as errno values, or as messages that carry the folder's path.
 */
#include "safe_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "host_root.hpp"
#include "platform/io_error.hpp"

namespace platform::scm::manager {

namespace fs = std::filesystem;

namespace {

// Turns an errno value into the text used in the messages below.
std::string why(int err) { return platform::errno_message(err); }

// Opens the entry without following a link or waiting on a FIFO, and keeps
// it only when it is a regular file.
std::expected<Fd, int> open_file(int dir_fd, const std::string& name, int flags, mode_t mode) {
  // O_NOFOLLOW makes a final link fail with ELOOP, and O_NONBLOCK keeps the open from hanging on a
  // FIFO with no writer. The type check then runs on the opened descriptor, so it judges exactly
  // what was opened.
  Fd fd(::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // A FIFO, socket or device is closed again as the Fd goes out of scope, and is reported as
  // EINVAL.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // Back to blocking: a regular file never waits anyway.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::expected<Dir, std::string> Dir::open_root(const fs::path& root) {
  std::error_code ec;
  // Errors are ignored here: if the folder still cannot be used, the open below fails and reports
  // why.
  fs::create_directories(root, ec);
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("cannot open the host root {}: {}", root.string(), why(errno)));
  return Dir(std::move(fd), root);
}

std::expected<Dir, std::string> Dir::folder(const std::string& name, mode_t mode) const {
  fs::path path = path_ / name;
  // EEXIST is accepted so that an existing folder is opened too; its mode then stays as found and
  // is only checked below.
  if (::mkdirat(fd_.get(), name.c_str(), mode) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", path.string(), why(errno)));
  // O_NOFOLLOW refuses a link that stands in place of the folder instead of following it.
  Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), why(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), why(errno)));
  // Whatever another user could have put there is not trusted.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(fmt::format("{} belongs to another user or others may write to it", path.string()));
  return Dir(std::move(fd), std::move(path));
}

std::expected<void, std::string> Dir::drop_box(const std::string& name) const {
  fs::path path = path_ / name;
  if (::mkdirat(fd_.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", path.string(), why(errno)));
  Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), why(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), why(errno)));
  // A folder of that name owned by someone else is left untouched and still counts as success; no
  // descriptor of it is kept.
  if (st.st_uid != ::geteuid()) return {};
  // 1733: sticky bit, full access for the owner, and only write and search for group and others.
  constexpr mode_t kDropBox = S_ISVTX | S_IRWXU | S_IWGRP | S_IXGRP | S_IWOTH | S_IXOTH;
  // chmod runs only when the permission bits differ; for example, a folder just made as 0700
  // becomes 1733.
  if ((st.st_mode & 07777) != kDropBox && ::fchmod(fd.get(), kDropBox) != 0)
    return std::unexpected(fmt::format("cannot open up {}: {}", path.string(), why(errno)));
  return {};
}

std::expected<std::optional<std::string>, int> Dir::read(const std::string& name, std::size_t limit) const {
  auto fd = open_file(fd_.get(), name, O_RDONLY, 0);
  if (!fd) {
    // A missing file is not an error: the caller gets an empty optional rather than an errno
    // value.
    if (fd.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(fd.error());
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is checked after each chunk, so at most limit plus 8192 bytes are held before
    // EFBIG. A file of exactly `limit` bytes is accepted.
    if (out.size() > limit) return std::unexpected(EFBIG);
  }
  return std::optional<std::string>(std::move(out));
}

int Dir::write(const std::string& name, std::string_view data, mode_t mode) const {
  return platform::host::write_file_atomic_at(fd_.get(), name, data, mode);
}

std::expected<Fd, int> Dir::create_fresh(const std::string& name, int flags, mode_t mode) const {
  // Removing the name first lets O_EXCL below succeed even when the name existed. A link is
  // removed itself, so nothing is written through it.
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  return open_file(fd_.get(), name, flags | O_CREAT | O_EXCL, mode);
}

std::expected<Fd, int> Dir::open_regular(const std::string& name, int flags, mode_t mode) const {
  // Without O_EXCL an existing regular file is reused as it is; a link or a non-regular entry
  // still fails in open_file.
  return open_file(fd_.get(), name, flags | O_CREAT, mode);
}

int Dir::remove(const std::string& name) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  return 0;
}

std::expected<std::vector<std::string>, int> Dir::entries() const {
  // A second descriptor is opened because closedir closes the one it is given; fd_ stays open and
  // its position is left untouched.
  Fd copy(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return std::unexpected(errno);
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) return std::unexpected(errno);
  copy.release();  // the stream owns it now
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

}  // namespace platform::scm::manager
