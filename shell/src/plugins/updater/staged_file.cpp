/*
 * Writes a replacement for an existing file into a hidden temporary file in the same folder, lets
 * the caller read it back through a read-only mapping, and on commit renames it over the target.
 * create() must succeed before append(), map() or commit() is used. The destructor deletes the
 * temporary file unless commit() got as far as the rename.
 */
#include "updater/staged_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"

namespace shell::plugins::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "shell::plugins::updater";

std::unexpected<Error> install_error(const fs::path& target, std::string_view step, int err) {
  return std::unexpected(
      Error(fmt::format("Cannot install the update at {}: {}: {}", target.string(), step, errno_text(err))));
}

}  // namespace

MappedBytes::MappedBytes(MappedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBytes::~MappedBytes() {
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<void*>(data_), size_);
}

std::expected<StagedFile, Error> StagedFile::create(const fs::path& target) {
  struct stat st {};
  // The target must exist: its permission bits become the new file's at commit.
  if (::stat(target.c_str(), &st) != 0) return install_error(target, "stat", errno);
  fs::path dir = target.parent_path();
  // Same folder as the target, so the final rename stays on one file system; for a target named
  // app this is .app.update-XXXXXX with the X's filled in by mkostemp.
  std::string staging = (dir / fmt::format(".{}.update-XXXXXX", target.filename().string())).string();
  UniqueFd fd(::mkostemp(staging.data(), O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS)
      return std::unexpected(Error(fmt::format("Cannot install the update: {} is not writable by this user: {}",
                                               dir.string(), errno_text(err))));
    return install_error(target, "create", err);
  }
  // Only the permission bits are kept; set-id and sticky bits are dropped.
  return StagedFile(target, std::move(staging), std::move(fd), st.st_mode & 0777);
}

StagedFile::~StagedFile() {
  if (staging_.empty()) return;
  fd_.reset();
  ::unlink(staging_.c_str());
}

std::unexpected<Error> StagedFile::failed(std::string_view step, int err) const {
  return install_error(target_, step, err);
}

std::expected<void, Error> StagedFile::append(std::string_view piece) {
  if (auto written = write_all(fd_.get(), piece); !written) return failed("write", written.error());
  return {};
}

std::expected<MappedBytes, Error> StagedFile::map() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return failed("stat", errno);
  auto size = static_cast<std::size_t>(st.st_size);
  // An empty file gets an empty view without calling mmap, which refuses a length of zero.
  if (size == 0) return MappedBytes(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
  if (data == MAP_FAILED) return failed("map", errno);
  // Read once, front to back.
  ::madvise(data, size, MADV_SEQUENTIAL);
  return MappedBytes(data, size);
}

std::expected<void, Error> StagedFile::commit() {
  // mkostemp creates the file readable by its owner only, so the old mode is applied before the
  // rename makes it visible.
  if (::fchmod(fd_.get(), mode_) != 0) return failed("chmod", errno);
  // The data reaches the disk before the rename, so a crash never leaves the target name on a
  // half-written file.
  if (::fsync(fd_.get()) != 0) return failed("fsync", errno);
  if (fd_.close() != 0) return failed("close", errno);
  if (::rename(staging_.c_str(), target_.c_str()) != 0) return failed("rename", errno);
  // Cleared so the destructor does not unlink a path that no longer names the staging file.
  staging_.clear();
  // The new file is in place; a failing folder sync only leaves its
  // durability to the system.
  fs::path dir = target_.parent_path();
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid() || ::fsync(dir_fd.get()) != 0)
    base::log::warn(kTarget, "Cannot sync {}: {}", dir.string(), errno_text(errno));
  return {};
}

}  // namespace shell::plugins::detail
