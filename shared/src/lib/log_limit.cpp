/*
 * Admits at most policy_.burst log lines per policy_.interval and counts the rest as suppressed.
 */
#include "shared/log_limit.hpp"

namespace shared {

bool LogLimiter::admit(base::log::Level level, std::string_view target, std::string_view format) {
  const auto now = now_();
  // The first call, or a call an interval or more after the current one began, opens a new
  // interval, first reporting the old interval's suppressed count.
  if (!started_ || now - interval_start_ >= policy_.interval) {
    if (suppressed_ != 0) {
      base::log::write(level, target, "{} more lines like \"{}\" suppressed in the last {} s", suppressed_, format,
                       std::chrono::duration_cast<std::chrono::seconds>(now - interval_start_).count());
    }
    started_ = true;
    interval_start_ = now;
    written_ = 0;
    suppressed_ = 0;
  }
  if (written_ < policy_.burst) {
    ++written_;
    return true;
  }
  ++suppressed_;
  return false;
}

}  // namespace shared
