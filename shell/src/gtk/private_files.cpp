/*
 * Keeps the app's per-user folders readable by their owner only. keep_new_files_private sets the
 * umask for what is created later. make_folder_private creates the folder, then walks it and sets
 * owner-only modes on the folder itself and on each subfolder and regular file it reaches.
 */
#include "private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/log.hpp"
#include "log_target.hpp"

namespace shell::gtk {

namespace fs = std::filesystem;

namespace {

void restrict(const fs::path& path, fs::file_type type) {
  // What another user (the admin service) wrote here is theirs to keep; the
  // folder around it is private already.
  struct stat st {};
  // When lstat fails, the mode is still set. Only an entry owned by another user is left as it is.
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) return;
  const fs::perms mode =
      type == fs::file_type::directory ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
  std::error_code ec;
  fs::permissions(path, mode, fs::perm_options::replace | fs::perm_options::nofollow, ec);
  if (ec) base::log::warn(kLogTarget, "Cannot make {} private: {}", path.string(), ec.message());
}

}  // namespace

void keep_new_files_private() { ::umask(S_IRWXG | S_IRWXO); }

void make_folder_private(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    base::log::warn(kLogTarget, "Cannot create {}: {}", dir.string(), ec.message());
    return;
  }
  restrict(dir, fs::file_type::directory);
  // skip_permission_denied leaves out folders that cannot be opened instead of ending the walk.
  // Any other error stops the walk and is logged once below. symlink_status reports links as
  // links, so they fall outside both kinds and are skipped.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == fs::file_type::directory || type == fs::file_type::regular) restrict(it->path(), type);
  }
  if (ec) base::log::warn(kLogTarget, "Cannot make everything in {} private: {}", dir.string(), ec.message());
}

}  // namespace shell::gtk
