#pragma once
// The logging plugin: installs the process-wide logger with a standard
// output target and a size-limited file in the app's log directory, and
// takes the page's records ("plugin:log|log").

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/log.hpp"
#include "shell/app.hpp"

namespace shell::plugins {

struct LogSettings {
  bool stdout_target = true;
  // "<product name>.log" in App::app_log_dir(), created when missing.
  bool log_dir_target = true;
  // The file is started anew rather than let grow past this; one file only.
  std::uint64_t max_file_size = 40000;
  bool local_time = false;  // UTC when false
  base::log::LevelFilter level = base::log::LevelFilter::Trace;
};

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(LogSettings settings = {}) : settings_(settings) {}

  std::string_view name() const override { return "log"; }
  // Installs the logger; fails when the process has one already. A log file
  // that cannot be opened leaves the other targets working and is reported
  // as an error record.
  std::expected<void, Error> initialize(const AppHandle& app) override;
  // "log" {level, message, location?}: levels Trace 1 … Error 5; the target
  // is "webview:" + location, or "webview". Answers null.
  bool handle(const AppHandle& app, std::string_view command, Invocation& call) override;

 private:
  LogSettings settings_;
};

}  // namespace shell::plugins
