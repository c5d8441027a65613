/*
 * Formats log lines and keeps a single log file that is deleted and started again at its size
 * limit. open and append both rotate through start_new, and every open goes through open_regular,
 * which refuses links and anything but a regular file. Each error names the path, with "not a
 * regular file" in place of the errno text for a refused kind of file.
 */
#include "log/log_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shell::plugins::detail {

std::string format_log_line(const std::tm& time, base::log::Level level, std::string_view target,
                            std::string_view message) {
  // tm counts years from 1900 and months from zero, hence the additions; controls in target and
  // message are escaped so a record stays on its line.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", time.tm_year + 1900, time.tm_mon + 1,
                     time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec, base::log::level_name(level),
                     base::log::escape_controls(target), base::log::escape_controls(message));
}

namespace {

// O_NOFOLLOW and O_NONBLOCK: a link or a FIFO in the file's place is refused
// rather than followed or waited on; the check after the open covers every
// other kind of file.
std::expected<UniqueFd, int> open_regular(const std::filesystem::path& path) {
  // The 0600 mode applies only when the file is created; an existing file keeps its mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // EINVAL marks a file of another kind, so failure words it the same as ELOOP from O_NOFOLLOW.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking mode was only for the open; later writes block as usual.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::expected<std::uint64_t, int> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Error LogFile::failure(std::string_view what, int err) const {
  if (err == ELOOP || err == EINVAL) return Error(fmt::format("{} {}: not a regular file", what, path_.string()));
  return Error(fmt::format("{} {}: {}", what, path_.string(), errno_text(err)));
}

std::expected<LogFile, Error> LogFile::open(std::filesystem::path path, std::uint64_t limit) {
  LogFile file(std::move(path), limit);
  auto fd = open_regular(file.path_);
  if (!fd) return std::unexpected(file.failure("Cannot open log file", fd.error()));
  file.fd_ = std::move(*fd);
  auto size = size_of(file.fd_.get());
  if (!size) return std::unexpected(file.failure("Cannot read log file", size.error()));
  // A file at or above the limit is started anew: with limit 1000, a 1000-byte file is replaced
  // and a 999-byte one kept.
  if (*size >= limit) {
    if (auto fresh = file.start_new(); !fresh) return std::unexpected(fresh.error());
  }
  return file;
}

std::expected<void, Error> LogFile::start_new() {
  // The old descriptor is closed before the unlink so no write goes to a deleted file.
  fd_.reset();
  // A file that cannot be deleted is emptied below instead: there is never
  // a second file.
  (void)::unlink(path_.c_str());
  auto fd = open_regular(path_);
  if (!fd) return std::unexpected(failure("Cannot start log file", fd.error()));
  // Truncating covers the case where the unlink failed and the same file was opened again.
  if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(failure("Cannot empty log file", errno));
  fd_ = std::move(*fd);
  return {};
}

std::expected<void, Error> LogFile::append(std::string_view pending) {
  // The descriptor is empty only after a failed start_new, so each append tries to recreate the
  // file.
  if (!fd_.valid()) {
    if (auto reopened = start_new(); !reopened) return reopened;
  }
  auto size = size_of(fd_.get());
  if (!size) return std::unexpected(failure("Cannot read log file", size.error()));
  // With limit 100, size 90 and 20 bytes pending, 110 passes the limit and the 20 bytes start a
  // new file; with size 0, even 150 bytes are written whole.
  if (*size > 0 && *size + pending.size() > limit_) {
    if (auto fresh = start_new(); !fresh) return fresh;
  }
  if (auto written = write_all(fd_.get(), pending); !written)
    return std::unexpected(failure("Cannot write log file", written.error()));
  return {};
}

}  // namespace shell::plugins::detail
