#pragma once
// Small pieces the shell's plugins share: decoding a call's arguments with
// the shell's argument-error texts, and an owned file descriptor.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell::plugins::detail {

using Json = nlohmann::json;

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// The value under `key`, or the argument error for a missing key (null
// counts as missing).
std::expected<const Json*, std::string> required_arg(const Json& args, std::string_view command, std::string_view key);
// The integer under `key` within [min, max], or the argument error.
std::expected<std::int64_t, std::string> integer_arg(const Json& args, std::string_view command, std::string_view key,
                                                     std::int64_t min, std::int64_t max);
std::expected<std::string, std::string> string_arg(const Json& args, std::string_view command, std::string_view key);

// The text of errno value `err`, e.g. "No such file or directory (os error 2)".
std::string errno_text(int err);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying on EINTR; the errno value on failure.
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace shell::plugins::detail
