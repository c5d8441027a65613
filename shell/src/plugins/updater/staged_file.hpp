#pragma once
// A new version of a file, written beside it and renamed over it once it is
// complete and checked: the file is always either all of the old version or
// all of the new one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/support.hpp"
#include "shell/error.hpp"

namespace shell::plugins::detail {

// Bytes of a file mapped read-only; unmapped when dropped.
class MappedBytes {
 public:
  MappedBytes(const void* data, std::size_t size) : data_(data), size_(size) {}
  MappedBytes(MappedBytes&& other) noexcept;
  MappedBytes& operator=(MappedBytes&&) = delete;
  ~MappedBytes();
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

 private:
  const void* data_;
  std::size_t size_;
};

class StagedFile {
 public:
  // Creates the staging file in the folder of `target`, an existing regular
  // file. Fails when this user cannot write that folder, so callers learn it
  // before they fetch anything.
  static std::expected<StagedFile, Error> create(const std::filesystem::path& target);

  StagedFile(StagedFile&& other) noexcept
      : target_(std::move(other.target_)),
        staging_(std::exchange(other.staging_, {})),
        fd_(std::move(other.fd_)),
        mode_(other.mode_) {}
  StagedFile& operator=(StagedFile&&) = delete;
  // Removes the staging file unless it was committed.
  ~StagedFile();

  std::expected<void, Error> append(std::string_view piece);
  // What was appended so far.
  std::expected<MappedBytes, Error> map() const;
  // Gives the new file the old one's permissions, makes it durable and
  // renames it over the target.
  std::expected<void, Error> commit();

 private:
  StagedFile(std::filesystem::path target, std::string staging, UniqueFd fd, unsigned mode)
      : target_(std::move(target)), staging_(std::move(staging)), fd_(std::move(fd)), mode_(mode) {}
  std::unexpected<Error> failed(std::string_view step, int err) const;

  std::filesystem::path target_;
  std::string staging_;  // empty once committed or moved from
  UniqueFd fd_;
  unsigned mode_;
};

}  // namespace shell::plugins::detail
