#pragma once
// The manager's folders under the host root, held open so that nothing done
// by name in them can be redirected elsewhere. A folder is used only when it
// belongs to root and no one else may write to it; a file in it is opened
// without following a link, without blocking on a FIFO, and only when it is
// a regular file.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scm/wire.hpp"

namespace platform::scm::manager {

using host::Fd;

class Dir {
 public:
  // The host root itself (created when missing); a path the administrator
  // chose, so it is resolved as given.
  static std::expected<Dir, std::string> open_root(const std::filesystem::path& root);

  // The folder `name` inside this one, created with `mode` when missing.
  std::expected<Dir, std::string> folder(const std::string& name, mode_t mode) const;
  // The folder `name` as a drop box every user may create entries in but
  // not list, and remove only their own (root's, mode 1733). A folder of
  // that name that root gave to one user is left as it is.
  std::expected<void, std::string> drop_box(const std::string& name) const;

  // The file's contents; nullopt when it does not exist. Anything but a
  // regular file of at most `limit` bytes is refused (ELOOP for a link,
  // EINVAL for a FIFO, socket or device, EFBIG when too large).
  std::expected<std::optional<std::string>, int> read(const std::string& name, std::size_t limit) const;
  // Replaces the file by write-then-rename: 0 or an errno value.
  int write(const std::string& name, std::string_view data, mode_t mode) const;
  // A new empty regular file in place of whatever had the name.
  std::expected<Fd, int> create_fresh(const std::string& name, int flags, mode_t mode) const;
  // Opens (creating when missing) a regular file with `flags` (O_RDWR, O_APPEND...).
  std::expected<Fd, int> open_regular(const std::string& name, int flags, mode_t mode) const;
  // Removes the entry (a link itself, never its target): 0 or an errno value.
  int remove(const std::string& name) const;
  // Names of the entries.
  std::expected<std::vector<std::string>, int> entries() const;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  Dir(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::filesystem::path path_;
};

}  // namespace platform::scm::manager
