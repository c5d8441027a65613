#pragma once
// Files reached through a directory held open: once the directory is open,
// the names below are looked up in it and never through a path that could
// be swapped meanwhile. A failure is the IoError of the host's errno value
// (host_errno() gives it).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "platform/io_error.hpp"

namespace platform::files {

enum class FileType { Regular, Directory, SymbolicLink, Socket, Other };

struct FileInfo {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  uid_t owner = 0;
  // The permission bits.
  mode_t mode = 0;
};

// The user this process acts as (the owner its new files get).
uid_t effective_user();

// What is at `path` itself (a symbolic link is not followed).
std::expected<FileInfo, IoError> link_info(const std::filesystem::path& path);

// Creates `dir` with `mode`; one that exists already is fine.
std::expected<void, IoError> make_directory(const std::filesystem::path& dir, mode_t mode);

class File {
 public:
  explicit File(base::UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<FileInfo, IoError> info() const;
  // Writes all of `bytes`, going on after a short write; stops at the first
  // failure.
  std::expected<void, IoError> write_all(std::string_view bytes) const;
  // Appends all of `bytes` or nothing: after a failed write the file is cut
  // back to where it ended. The error tells whether that cut worked.
  struct AppendFailure {
    IoError error;
    bool cut_back;
  };
  std::expected<void, AppendFailure> append_whole(std::string_view bytes) const;
  std::expected<void, IoError> set_blocking() const;

  int native_handle() const { return fd_.get(); }
  base::UniqueFd release() { return std::move(fd_); }

 private:
  base::UniqueFd fd_;
};

class Directory {
 public:
  // `path` itself, never what a symbolic link there points to: ELOOP or
  // ENOTDIR when it is a link or another kind of file (link_info tells
  // which). A folder that can be entered but not read is held by path
  // only: names in it work, set_mode does not.
  static std::expected<Directory, IoError> open(const std::filesystem::path& path);
  // One that open() made and release() gave up.
  explicit Directory(base::UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<FileInfo, IoError> info() const;
  std::expected<void, IoError> set_mode(mode_t mode) const;
  // The entry `name`, not followed when a link; ENOENT when missing.
  std::expected<FileInfo, IoError> entry_info(const std::string& name) const;
  std::expected<void, IoError> remove(const std::string& name) const;
  std::expected<void, IoError> set_entry_mode(const std::string& name, mode_t mode) const;
  // Opens `name` to append to, created with `mode` when missing. A symbolic
  // link there is refused (ELOOP) and a FIFO is not waited on; the file
  // comes back in non-blocking mode.
  std::expected<File, IoError> open_append(const std::string& name, mode_t mode) const;

  int native_handle() const { return fd_.get(); }
  base::UniqueFd release() { return std::move(fd_); }

 private:
  base::UniqueFd fd_;
};

}  // namespace platform::files
