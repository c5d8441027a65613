/*
 * Turns a call's JSON arguments into typed values or the shell's argument-error text, formats
 * errno values, owns a file descriptor and writes buffers whole. integer_arg and string_arg both
 * start from required_arg, so a missing or null key gives the same error whatever type was
 * expected.
 */
#include "support.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell::plugins::detail {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<const Json*, std::string> required_arg(const Json& args, std::string_view command, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null())
    return std::unexpected(invalid_args(command, key, fmt::format("command {} missing required key {}", command, key)));
  return &*it;
}

std::expected<std::int64_t, std::string> integer_arg(const Json& args, std::string_view command, std::string_view key,
                                                     std::int64_t min, std::int64_t max) {
  auto value = required_arg(args, command, key);
  if (!value) return std::unexpected(value.error());
  const Json& v = **value;
  if (!v.is_number_integer())
    return std::unexpected(
        invalid_args(command, key, fmt::format("invalid type: {} {}, expected an integer", v.type_name(), v.dump())));
  // Unsigned values above the signed range cannot be in [min, max].
  bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(max) &&
                                               static_cast<std::int64_t>(v.get<std::uint64_t>()) >= min
                                         : v.get<std::int64_t>() >= min && v.get<std::int64_t>() <= max;
  // The unsigned branch casts to signed only after the value is known to be at most max, so 2^63
  // against max 5 fails the first test instead of wrapping to a negative number.
  if (!in_range)
    return std::unexpected(invalid_args(
        command, key, fmt::format("invalid value: {}, expected an integer from {} to {}", v.dump(), min, max)));
  // A value that passed the range check fits in int64_t, so this read cannot overflow.
  return v.get<std::int64_t>();
}

std::expected<std::string, std::string> string_arg(const Json& args, std::string_view command, std::string_view key) {
  auto value = required_arg(args, command, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string())
    return std::unexpected(invalid_args(
        command, key, fmt::format("invalid type: {} {}, expected a string", (*value)->type_name(), (*value)->dump())));
  return (*value)->get<std::string>();
}

std::string errno_text(int err) {
  char buffer[256];
  return fmt::format("{} (os error {})", ::strerror_r(err, buffer, sizeof buffer), err);
}

void UniqueFd::reset(int fd) {
  // The old descriptor is closed before the new one is taken; reset() with no argument only closes
  // and leaves the object empty.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A write cut short by a signal is retried with the same remaining data.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A write of zero bytes is reported as EIO so the loop cannot spin without progress.
    if (n == 0) return std::unexpected(EIO);
    // Partial writes go on from where they stopped: 10 bytes with 4 written leave 6 for the next
    // write.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace shell::plugins::detail
