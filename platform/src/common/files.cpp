/*
 * Wraps POSIX file calls in std::expected results, turning each failing call's errno into an
 * IoError. Directory holds one descriptor and reaches entries by name relative to it, so later
 * calls act on the directory that was opened even if its path changes afterwards. open_append
 * hands out a File over one entry, which set_blocking, write_all and append_whole then use. Every
 * stat result, whether from fstat, lstat or fstatat, goes through info_of to become a FileInfo.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::files {

namespace {

// Kinds other than regular, directory, symlink and socket leave info.type untouched. The mode
// keeps only the permission, set-id and sticky bits (07777) and drops the file-type bits.
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode))
    info.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode))
    info.type = FileType::Directory;
  else if (S_ISLNK(st.st_mode))
    info.type = FileType::SymbolicLink;
  else if (S_ISSOCK(st.st_mode))
    info.type = FileType::Socket;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.owner = st.st_uid;
  info.mode = st.st_mode & 07777;
  return info;
}

std::expected<FileInfo, IoError> info_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_errno());
  return info_of(st);
}

std::expected<void, IoError> done_or_errno(int rc) {
  if (rc != 0) return std::unexpected(IoError::last_errno());
  return {};
}

}  // namespace

uid_t effective_user() { return ::geteuid(); }

std::expected<FileInfo, IoError> link_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_errno());
  return info_of(st);
}

std::expected<void, IoError> make_directory(const std::filesystem::path& dir, mode_t mode) {
  // An existing entry of that name counts as success, so repeated calls are harmless; any other
  // mkdir failure is returned.
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
  return std::unexpected(IoError::last_errno());
}

std::expected<FileInfo, IoError> File::info() const { return info_of_fd(fd_.get()); }

std::expected<void, IoError> File::write_all(std::string_view bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_errno());
    // A zero-byte write would make no progress, so it is reported as EIO instead of looping
    // forever.
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, File::AppendFailure> File::append_whole(std::string_view bytes) const {
  // The end offset taken before writing lets a failed append be cut back off; with O_APPEND the
  // write itself lands at the end anyway.
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  auto written = write_all(bytes);
  if (written) return {};
  // The failure carries the write error and whether the file was truncated back to its old length;
  // a failed lseek (end < 0) means no rollback was tried.
  return std::unexpected(AppendFailure{written.error(), end >= 0 && ::ftruncate(fd_.get(), end) == 0});
}

// open_append opens with O_NONBLOCK; this clears only that flag with a read-modify-write of the
// status flags, keeping the rest.
std::expected<void, IoError> File::set_blocking() const {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0) return std::unexpected(IoError::last_errno());
  return done_or_errno(::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK));
}

std::expected<Directory, IoError> Directory::open(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symlink at the path fail instead of opening its target.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder one may enter but not read (a drop box): a path handle serves
  // for the names in it.
  if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_errno());
  return Directory(std::move(fd));
}

std::expected<FileInfo, IoError> Directory::info() const { return info_of_fd(fd_.get()); }

std::expected<void, IoError> Directory::set_mode(mode_t mode) const { return done_or_errno(::fchmod(fd_.get(), mode)); }

std::expected<FileInfo, IoError> Directory::entry_info(const std::string& name) const {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW describes a link entry itself, not what it points to.
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(IoError::last_errno());
  return info_of(st);
}

std::expected<void, IoError> Directory::remove(const std::string& name) const {
  // Flags 0 removes only non-directory entries; a directory name fails.
  return done_or_errno(::unlinkat(fd_.get(), name.c_str(), 0));
}

std::expected<void, IoError> Directory::set_entry_mode(const std::string& name, mode_t mode) const {
  return done_or_errno(::fchmodat(fd_.get(), name.c_str(), mode, 0));
}

std::expected<File, IoError> Directory::open_append(const std::string& name, mode_t mode) const {
  base::UniqueFd fd(
      ::openat(fd_.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(IoError::last_errno());
  return File(std::move(fd));
}

}  // namespace platform::files
