#pragma once
// The host state root shared by every process of the program on this
// machine (the service, --delete-tap, the stand-in programs): registry
// tree, device tree, driver store. Files are replaced by write-then-rename;
// multi-file changes are made under the root's lock file.

#include <sys/types.h>
#include <cstdint>
#include <expected>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/state_root.hpp"

namespace platform::host {

using ::platform::state_root;

// Takes the flock of an open file, exclusive; with `wait` false it fails at
// once with EWOULDBLOCK while another holder has it. Result: 0 or an errno
// value. The lock goes with the file's last descriptor.
int lock_file(int fd, bool wait);

// Exclusive lock over the whole state root, shared between processes
// (lock_file on <root>/.lock). Re-entrant within one thread.
class StateLock {
 public:
  StateLock();
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // 0 when held, otherwise the errno of the failure.
  int error() const { return error_; }

 private:
  base::UniqueFd fd_;
  int error_ = 0;
};

// Result: 0 or an errno value.
int make_dirs(const std::filesystem::path& dir);
// Writes a sibling temporary file, syncs it and renames it over `path`.
int write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);
// The same in the folder open as `dir_fd`; the temporary file is created
// afresh (never through a link or over an existing file).
int write_file_atomic_at(int dir_fd, const std::string& name, std::string_view data, mode_t mode = 0600);
// ENOENT when missing.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Lower-case hexadecimal text of bytes, and back (nullopt for bad text).
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace platform::host
