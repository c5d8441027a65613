/*
 * Mounts a size-capped tmpfs at a directory for a test and lets the test push it into full or
 * read-only states. The constructor creates the directory and mounts with the byte cap. fill()
 * writes one file until no space is left, release_fill() deletes that file, and set_read_only()
 * remounts with the same cap and flags. The destructor detaches the mount lazily and ignores any
 * failure.
 */
#include "platform_testing/sized_tmpfs.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
#include "platform/io_error.hpp"

namespace platform::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFillName = ".fill";

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error(fmt::format("{}: {}", what, errno_message(err)));
}

std::string options(std::size_t bytes) { return fmt::format("size={},mode=0755", bytes); }

}  // namespace

SizedTmpfs::SizedTmpfs(const fs::path& where, std::size_t bytes) : path_(where), bytes_(bytes) {
  std::error_code ec;
  fs::create_directories(path_, ec);
  if (ec) fail("cannot make " + path_.string(), ec.value());
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options(bytes_).c_str()) != 0)
    fail("cannot mount a tmpfs on " + path_.string(), errno);
}

SizedTmpfs::~SizedTmpfs() { (void)::umount2(path_.c_str(), MNT_DETACH); }

void SizedTmpfs::fill() {
  base::UniqueFd fd(::open((path_ / kFillName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) fail("cannot fill " + path_.string(), errno);
  const std::string block(4096, 'f');
  // Whole pages first, then single bytes for what a page no longer fits.
  for (std::size_t size = block.size(); size > 0;) {
    // A successful write, even a partial one, keeps the chunk size; only ENOSPC halves it. So a
    // failing 4096-byte write steps to 2048, 1024 and on down to 1, and a failed 1-byte write ends
    // the loop.
    if (::write(fd.get(), block.data(), size) >= 0) continue;
    if (errno != ENOSPC) fail("cannot fill " + path_.string(), errno);
    size = size > 1 ? size / 2 : 0;
  }
}

void SizedTmpfs::release_fill() {
  // ENOENT is accepted, so releasing without a prior fill, or releasing twice, does not throw.
  if (::unlink((path_ / kFillName).c_str()) != 0 && errno != ENOENT) fail("cannot empty " + path_.string(), errno);
}

void SizedTmpfs::set_read_only(bool read_only) {
  const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
  if (::mount("tmpfs", path_.c_str(), "tmpfs", flags, options(bytes_).c_str()) != 0)
    fail("cannot remount " + path_.string(), errno);
}

}  // namespace platform::testing
