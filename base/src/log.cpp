/*
 * Holds the process-wide logger and maximum level, escapes control characters for log lines, and
 * implements the test capture logger. Records reach a logger only through dispatch, after write's
 * level check and formatting. An installed logger is never replaced or deleted.
 */
#include "base/log.hpp"

#include <algorithm>

namespace base::log {

// Starts at Off, so nothing is formatted or dispatched until set_max_level raises it.
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::Off)};

namespace {
std::atomic<Logger*> g_logger{nullptr};
// Makes the check and the store in set_logger one step between concurrent installs.
std::mutex g_install_mutex;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

std::string escape_controls(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    // C1 controls are U+0080..U+009F, in UTF-8 0xC2 followed by 0x80..0x9F.
    const bool c1 = c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(message[i + 1]) <= 0x9F;
    if (c1) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(message[++i]));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool set_logger(std::unique_ptr<Logger> logger) {
  std::lock_guard lock(g_install_mutex);
  if (g_logger.load() != nullptr) return false;
  // The logger lives until the process ends: records may arrive from any
  // thread at any time, including during exit.
  g_logger.store(logger.release());
  return true;
}

bool logger_installed() { return g_logger.load() != nullptr; }

void flush() {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->flush();
}

void set_max_level(LevelFilter filter) { g_max_level.store(static_cast<int>(filter)); }

LevelFilter max_level() { return static_cast<LevelFilter>(g_max_level.load()); }

void dispatch(Level level, std::string_view target, std::string_view message, std::source_location location) {
  // The acquire load pairs with the store in set_logger, so a logger seen here is fully
  // constructed.
  Logger* logger = g_logger.load(std::memory_order_acquire);
  // Each logger may still refuse a record that passed the global level.
  if (logger == nullptr || !logger->enabled(level, target)) return;
  logger->log(Record{level, target, message, location});
}

namespace testing {

CaptureLogger& CaptureLogger::install(LevelFilter max) {
  // The local static runs set_logger once per process; later calls only reset the level and clear
  // the records.
  static CaptureLogger* instance = [] {
    auto owned = std::make_unique<CaptureLogger>();
    CaptureLogger* raw = owned.get();
    set_logger(std::move(owned));
    return raw;
  }();
  // Raises the global level as well, since write checks it before any logger sees a record.
  set_max_level(max);
  instance->clear();
  return *instance;
}

void CaptureLogger::log(const Record& record) {
  std::lock_guard lock(mutex_);
  // Copies target and message, because the Record's views do not outlive the call.
  records_.push_back({record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CapturedRecord> CaptureLogger::records() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers can read it while other threads keep logging.
  return records_;
}

std::vector<std::string> CaptureLogger::messages(Level level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool CaptureLogger::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const CapturedRecord& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

void CaptureLogger::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace testing
}  // namespace base::log
