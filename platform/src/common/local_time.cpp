/*
 * Gives the local time zone's offset from UTC, in seconds, at an instant, or nothing if conversion
 * fails.
 */
#include "platform/local_time.hpp"

#include <ctime>

namespace platform {

std::optional<long> utc_offset_seconds(std::chrono::system_clock::time_point utc) {
  const std::time_t t = std::chrono::system_clock::to_time_t(utc);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

}  // namespace platform
