#pragma once
// The logging plugin's line form and its file target.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "common/support.hpp"
#include "shell/error.hpp"

namespace shell::plugins::detail {

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n" for the broken-down time.
std::string format_log_line(const std::tm& time, base::log::Level level, std::string_view target,
                            std::string_view message);

// A log file with keep-one rotation at a size limit.
class LogFile {
 public:
  // Opens `path` for appending, creating it (mode 0600) when missing. A
  // file of `limit` bytes or more is deleted and started anew. Links and
  // anything but a regular file are refused.
  static std::expected<LogFile, Error> open(std::filesystem::path path, std::uint64_t limit);

  // Writes `pending` at the end. When the file is not empty and would pass
  // the limit with it, the file is deleted and `pending` starts a new one;
  // an empty file takes `pending` whatever its size.
  std::expected<void, Error> append(std::string_view pending);

  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  std::expected<void, Error> start_new();
  Error failure(std::string_view what, int err) const;

  std::filesystem::path path_;
  std::uint64_t limit_;
  UniqueFd fd_;
};

}  // namespace shell::plugins::detail
