#pragma once
// A log line that outside traffic can trigger once per datagram or frame
// would let a flood fill the log. A LogLimiter lets the first few lines of
// one kind through in each interval and then counts the rest; the first
// line of a later interval is preceded by one line with that count.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.hpp"

namespace shared {

struct LogPolicy {
  std::size_t burst = 5;
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
};

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();
  using Policy = LogPolicy;

  explicit LogLimiter(Policy policy = {}, Now now = &Clock::now) : policy_(policy), now_(now) {}

  template <typename... Args>
  void write(base::log::Level level, std::string_view target,
             base::log::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!base::log::level_passes(level)) return;
    const fmt::string_view format = f.format;
    if (!admit(level, target, std::string_view(format.data(), format.size()))) return;
    base::log::write<Args...>(level, target, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(std::string_view target, base::log::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    write<Args...>(base::log::Level::Error, target, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(std::string_view target, base::log::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) {
    write<Args...>(base::log::Level::Warn, target, f, std::forward<Args>(args)...);
  }

  // Lines held back in the current interval so far.
  std::uint64_t suppressed() const { return suppressed_; }

 private:
  // Counts one line; true when it may be written. Opening a new interval
  // first reports what the last one held back.
  bool admit(base::log::Level level, std::string_view target, std::string_view format);

  Policy policy_;
  Now now_;
  bool started_ = false;
  Clock::time_point interval_start_{};
  std::size_t written_ = 0;
  std::uint64_t suppressed_ = 0;
};

}  // namespace shared
