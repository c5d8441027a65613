#pragma once
// Process-wide logging facade: records carry a level, a target and a
// message; one logger is installed per process and a maximum level gates
// formatting so that filtered records cost almost nothing.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace base::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Off disables every record; otherwise the most verbose level let through.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// `message` as one line of a log file: line breaks and the other control
// characters (C0, DEL, C1) are written as escapes ("\n", "\r", "\t",
// "\u{1b}"), so that no message can end its record or forge another one.
std::string escape_controls(std::string_view message);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::source_location location;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

// Installs the process-wide logger. Fails (returns false, drops nothing that
// is installed) when one is installed already.
bool set_logger(std::unique_ptr<Logger> logger);
bool logger_installed();
// Asks the installed logger, if any, to write out what it holds.
void flush();

void set_max_level(LevelFilter filter);
LevelFilter max_level();

inline bool level_passes(Level level) {
  extern std::atomic<int> g_max_level;
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Hands a formatted record to the installed logger, if any.
void dispatch(Level level, std::string_view target, std::string_view message, std::source_location location);

template <typename... Args>
struct FormatWithLocation {
  fmt::format_string<Args...> format;
  std::source_location location;
  template <typename S>
  consteval FormatWithLocation(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
};

template <typename... Args>
void write(Level level, std::string_view target, FormatWithLocation<std::type_identity_t<Args>...> fmt_loc,
           Args&&... args) {
  if (!level_passes(level)) return;
  dispatch(level, target, fmt::format(fmt_loc.format, std::forward<Args>(args)...), fmt_loc.location);
}

template <typename... Args>
void error(std::string_view target, FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... a) {
  write<Args...>(Level::Error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... a) {
  write<Args...>(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... a) {
  write<Args...>(Level::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... a) {
  write<Args...>(Level::Debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void trace(std::string_view target, FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... a) {
  write<Args...>(Level::Trace, target, f, std::forward<Args>(a)...);
}

namespace testing {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

// A logger that keeps every record. `install()` puts one capture logger in
// place for the whole test binary (the facade allows only one logger) and
// clears what it holds.
class CaptureLogger final : public Logger {
 public:
  static CaptureLogger& install(LevelFilter max = LevelFilter::Trace);

  bool enabled(Level, std::string_view) const override { return true; }
  void log(const Record& record) override;

  std::vector<CapturedRecord> records() const;
  std::vector<std::string> messages(Level level) const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

}  // namespace testing
}  // namespace base::log
