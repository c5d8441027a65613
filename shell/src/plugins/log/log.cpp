/*
 * Installs a process-wide logger that writes each enabled record as one line to stdout, to a
 * size-limited file in the app's log directory, or both, and serves the page's log command by
 * passing its records into the same logging. A second initialize fails once set_logger refuses
 * another logger. A log file that cannot be opened does not stop the plugin: the logger is
 * installed without it and the failure is then logged through it as an error.
 */
#include "shell/plugins/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <source_location>
#include <system_error>

#include "common/support.hpp"
#include "log/log_file.hpp"

namespace shell::plugins {

namespace {

using base::log::Level;
using detail::LogFile;

constexpr std::string_view kTarget = "shell::plugins::log";

class PluginLogger final : public base::log::Logger {
 public:
  PluginLogger(LogSettings settings, std::optional<LogFile> file) : settings_(settings), file_(std::move(file)) {}

  bool enabled(Level level, std::string_view) const override {
    // A record passes when its level's number is at most the configured level's number; the target
    // plays no part.
    return static_cast<int>(level) <= static_cast<int>(settings_.level);
  }

  // Each record is written at once, so what was logged before a crash is in
  // the file.
  void log(const base::log::Record& record) override {
    if (!enabled(record.level, record.target)) return;
    std::time_t now = std::time(nullptr);
    std::tm time{};
    // A record whose time cannot be broken down is dropped without a trace.
    if (settings_.local_time ? ::localtime_r(&now, &time) == nullptr : ::gmtime_r(&now, &time) == nullptr) return;
    std::string line = detail::format_log_line(time, record.level, record.target, record.message);
    // Only the writes are under the lock, so lines from different threads never interleave while
    // formatting runs in parallel.
    std::lock_guard lock(mutex_);
    if (settings_.stdout_target) (void)detail::write_all(STDOUT_FILENO, line);
    if (file_) {
      auto written = file_->append(line);
      // file_failed_ lets only the first of a run of failures reach stderr; after one successful
      // append a later failure is reported again.
      if (!written && !file_failed_) {
        // The logger cannot log about itself; the first failure goes to stderr.
        (void)detail::write_all(STDERR_FILENO, written.error().display() + "\n");
      }
      file_failed_ = !written;
    }
  }

 private:
  LogSettings settings_;
  std::mutex mutex_;
  std::optional<LogFile> file_;
  bool file_failed_ = false;
};

std::expected<LogFile, Error> open_log_dir_file(const AppHandle& app, std::uint64_t limit) {
  auto dir = app->app_log_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // An existing directory is not an error here; only a failure to create a missing one stops the
  // file.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(Error(fmt::format("Cannot create log directory {}: {}", dir->string(), ec.message())));
  // The file is named after the product, e.g. "Name.log" in the log directory.
  return LogFile::open(*dir / (app->context().package.product_name + ".log"), limit);
}

// The page's levels: Trace 1, Debug 2, Info 3, Warn 4, Error 5.
Level page_level(std::int64_t value) {
  static constexpr Level levels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
  // value must be 1 to 5, which handle ensures through integer_arg; 4 gives levels[3], Warn.
  return levels[value - 1];
}

}  // namespace

std::expected<void, Error> LogPlugin::initialize(const AppHandle& app) {
  std::optional<LogFile> file;
  std::optional<Error> file_error;
  if (settings_.log_dir_target) {
    auto opened = open_log_dir_file(app, settings_.max_file_size);
    if (opened) {
      file.emplace(std::move(*opened));
    } else {
      file_error = opened.error();
    }
  }
  // The file, opened or not, moves into the logger; only this installation owns it from here on.
  if (!base::log::set_logger(std::make_unique<PluginLogger>(settings_, std::move(file))))
    return std::unexpected(Error("A logger is installed already"));
  base::log::set_max_level(settings_.level);
  // Logged only after installation so the new logger records it, on stdout when that target is on.
  if (file_error) base::log::error(kTarget, "Log file unavailable: {}", file_error->display());
  return {};
}

bool LogPlugin::handle(const AppHandle&, std::string_view command, Invocation& call) {
  // false tells the caller this plugin does not take the command.
  if (command != "log") return false;
  // Each argument error rejects the call and still returns true, since the command was this
  // plugin's.
  auto level = detail::integer_arg(call.args, "log", "level", 1, 5);
  if (!level) {
    call.responder.reject(level.error());
    return true;
  }
  auto message = detail::string_arg(call.args, "log", "message");
  if (!message) {
    call.responder.reject(message.error());
    return true;
  }
  std::string target = "webview";
  // A null location counts as absent; one that is present must be a string, e.g. "main.js:10"
  // giving the target "webview:main.js:10".
  if (auto it = call.args.find("location"); it != call.args.end() && !it->is_null()) {
    auto location = detail::string_arg(call.args, "log", "location");
    if (!location) {
      call.responder.reject(location.error());
      return true;
    }
    target += ":" + *location;
  }
  Level record_level = page_level(*level);
  // The source location is this line, not the page's; filtered records are still resolved below.
  if (base::log::level_passes(record_level))
    base::log::dispatch(record_level, target, *message, std::source_location::current());
  call.responder.resolve(nullptr);
  return true;
}

}  // namespace shell::plugins
