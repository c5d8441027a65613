/*
 * Fills a buffer with random bytes from the kernel, through getrandom or, as a fallback, by
 * reading /dev/urandom. Both loop until the whole span is filled and retry after interruptions.
 */
#include "platform/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace platform {

std::expected<void, IoError> system_preferred_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Flags 0 draw from the urandom source and block only until it is initialized; short counts on
    // large requests are continued by the loop.
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_errno());
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> system_fallback_random(std::span<std::uint8_t> out) {
  base::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_errno());
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last_errno());
    // A read of 0 would never fill the span, so it fails as UnexpectedEof.
    if (n == 0) return std::unexpected(IoError::from_kind(ErrorKind::UnexpectedEof));
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform
