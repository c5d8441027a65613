// An app with the updater plugin as a process of its own, for what a test
// cannot see inside its own process: the memory a download takes, a restart
// into the installed program, an install folder made read-only for it alone.
//
//   quarro_shell_updater_child <config.json> [app arguments...]
//
// The config: {"updater": {plugin settings}, "report": path,
// "maxDownloadSize": bytes?, "readOnlyFolder": path?, "setEnv": {name: value}?}.
// It checks for an update, downloads and installs it, and writes to "report"
// {"check", "install": {"ok", "value"}, "rssBeforeKiB", "peakRssKiB",
// "restartInto"}, or {"error"} when it could not get that far. After an install it starts the program the updater
// restarts into, in its place, as the app does after its loop ended.

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "plugin_test_support.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/replace_process.hpp"
#include "update_context.hpp"

namespace {

using shell::Json;
namespace fs = std::filesystem;

// Marks a second start of this program: a restart that came back here.
constexpr const char* kStartedMark = "QUARRO_UPDATER_CHILD_STARTED";

std::string g_report;  // the report's path once known

// The test sees why in the report, or on standard error without one.
int fail(const std::string& what) {
  if (!g_report.empty()) std::ofstream(g_report) << Json{{"error", what}}.dump();
  std::fprintf(stderr, "updater child: %s\n", what.c_str());
  return 2;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Only this process sees `folder` read-only, root included.
bool make_read_only(const fs::path& folder) {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

Json answer_json(const shell::testing::Answer& a) { return {{"ok", a.ok}, {"value", a.value}}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: quarro_shell_updater_child <config.json> [app arguments...]");
  if (std::getenv(kStartedMark) != nullptr) return fail("started again instead of the installed program");
  ::setenv(kStartedMark, "1", 1);
  Json config = Json::parse(shell::testing::read_file(argv[1]), nullptr, false);
  if (!config.is_object() || !config.contains("report")) return fail("unreadable config");
  g_report = config["report"].get<std::string>();
  // Before any thread exists: the mount namespace is per thread until then.
  if (config.contains("readOnlyFolder") && !make_read_only(config["readOnlyFolder"].get<std::string>()))
    return fail(std::string("cannot make the folder read-only: ") + std::strerror(errno));
  Json env = config.value("setEnv", Json::object());
  for (const auto& [name, value] : env.items()) ::setenv(name.c_str(), value.get<std::string>().c_str(), 1);

  shell::plugins::UpdaterOptions options;
  options.max_download_size = config.value("maxDownloadSize", options.max_download_size);
  auto app = std::make_shared<shell::testing::FakeApp>(shell::testing::update_test_context(config["updater"]),
                                                       fs::path(g_report).parent_path() / "data");
  shell::plugins::UpdaterPlugin plugin(options);
  if (auto ready = plugin.initialize(app); !ready) return fail(ready.error().display());

  Json report;
  shell::testing::Call check("check", Json::object());
  plugin.handle(app, "check", check.invocation);
  auto found = check.wait();
  report["check"] = answer_json(found);
  if (found.ok && found.value.is_object()) {
    // The peak from here on is the download's.
    std::ofstream("/proc/self/clear_refs") << "5";
    report["rssBeforeKiB"] = status_kib("VmRSS");
    shell::testing::Call install("download_and_install", {{"rid", found.value["rid"]}, {"onEvent", 1}});
    plugin.handle(app, "download_and_install", install.invocation);
    auto done = install.wait();
    report["peakRssKiB"] = status_kib("VmHWM");
    report["install"] = answer_json(done);
    if (done.ok) {
      auto program = app->wait_for_restart();
      report["restartInto"] = program ? Json(program->string()) : Json(nullptr);
    }
  }
  std::ofstream(g_report) << report.dump();
  app->stop();
  if (!report.contains("restartInto") || report["restartInto"].is_null()) return 0;
  return fail(shell::replace_process(report["restartInto"].get<std::string>()).display());
}
