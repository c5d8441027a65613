// The updater in an app process of its own (quarro_shell_updater_child):
// the restart into the installed program, the memory an oversized download
// takes, an install folder the app cannot write.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform_testing/netns.hpp"
#include "update_site.hpp"

namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::testing::read_file;
using shell::testing::Route;

struct ChildRun {
  int code = -1;
  Json report;  // null when the child wrote none
};

struct ProcessSite : shell::testing::UpdateSite {
  fs::path config_path = dir.path() / "child.json";

  // Runs the child app with `extra` in its config and `app_args` after it.
  ChildRun run_child(const Json& extra, const std::vector<std::string>& app_args = {}) {
    fs::path report = dir.path() / "report.json";
    Json config = {{"updater", settings()}, {"report", report.string()}};
    config.update(extra);
    std::ofstream(config_path) << config.dump();
    std::vector<std::string> argv = {QUARRO_UPDATER_CHILD, config_path.string()};
    argv.insert(argv.end(), app_args.begin(), app_args.end());
    ChildRun run;
    run.code = platform::testing::run_command(argv);
    run.report = Json::parse(read_file(report), nullptr, false);
    if (run.report.is_discarded()) run.report = nullptr;
    return run;
  }

  bool installed_untouched() const {
    return read_file(install) == shell::testing::kOldBuild &&
           std::distance(fs::directory_iterator(install.parent_path()), fs::directory_iterator()) == 1;
  }
};

TEST(UpdaterProcess, RestartsIntoTheInstalledProgramWithTheAppsArgumentsAndEnvironment) {
  ProcessSite site;
  std::string probe = read_file(QUARRO_RESTART_PROBE);
  ASSERT_FALSE(probe.empty());
  site.serve_release("/quarro-lan-0.2.0", Route{200, probe}, probe);
  fs::path record = site.dir.path() / "probe-run.json";

  std::vector<std::string> app_args = {"--minimized", "two words", ""};
  ChildRun run = site.run_child({{"setEnv", {{"QUARRO_PROBE_RECORD", record.string()}}}}, app_args);
  ASSERT_EQ(run.code, 0) << run.report.dump();  // the probe's status: the child became it
  ASSERT_TRUE(run.report.is_object()) << "the child wrote no report";
  EXPECT_EQ(run.report["install"], (Json{{"ok", true}, {"value", nullptr}}));
  fs::path installed = fs::canonical(site.install);
  EXPECT_EQ(run.report["restartInto"], installed.string());
  EXPECT_EQ(read_file(site.install), probe);

  Json ran = Json::parse(read_file(record), nullptr, false);
  ASSERT_TRUE(ran.is_object()) << "the installed program did not run";
  EXPECT_EQ(ran["exe"], installed.string());
  std::vector<std::string> argv = {QUARRO_UPDATER_CHILD, site.config_path.string()};
  argv.insert(argv.end(), app_args.begin(), app_args.end());
  EXPECT_EQ(ran["argv"], Json(argv));
  // The environment as the app had it when it restarted, not as it started.
  auto env = ran["env"].get<std::vector<std::string>>();
  EXPECT_NE(std::ranges::find(env, "QUARRO_PROBE_RECORD=" + record.string()), env.end());
  EXPECT_NE(std::ranges::find(env, "QUARRO_UPDATER_CHILD_STARTED=1"), env.end());
}

TEST(UpdaterProcess, OversizedChunkedDownloadEndsAtTheCapWithFlatMemory) {
  ProcessSite site;
  constexpr std::uint64_t kCap = 64ull << 20;
  std::string block(1 << 20, 'x');
  // Three times the cap, announced by no length.
  site.serve_release("/quarro-lan-0.2.0", Route{200, block, Route::Mode::Chunked, 3 * (kCap / block.size())}, block);

  ChildRun run = site.run_child({{"maxDownloadSize", kCap}});
  EXPECT_EQ(run.code, 0);
  ASSERT_TRUE(run.report.is_object() && run.report.contains("install")) << run.report.dump();
  EXPECT_EQ(run.report["install"]["ok"], false);
  EXPECT_EQ(run.report["install"]["value"], fmt::format("Download of {} is larger than the limit of {} bytes",
                                                        site.server.url("/quarro-lan-0.2.0"), kCap));
  // Kept in memory, the cap alone would be 64 MiB more. (AddressSanitizer
  // holds freed memory back, so its builds say nothing about this.)
#if !defined(__SANITIZE_ADDRESS__)
  auto grown_kib = run.report["peakRssKiB"].get<long>() - run.report["rssBeforeKiB"].get<long>();
  EXPECT_LT(grown_kib, static_cast<long>(kCap / 1024 / 8)) << "peak RSS grew by " << grown_kib << " KiB";
#endif
  // The transfer ended near the cap: the client stopped reading (the rest
  // is what socket buffers take).
  EXPECT_LT(site.server.bytes_sent("/quarro-lan-0.2.0"), kCap + kCap / 4);
  EXPECT_TRUE(site.installed_untouched());
}

TEST(UpdaterProcess, UnwritableInstallFolderFailsBeforeAnyByteIsFetched) {
  ProcessSite site;
  std::string build(300000, 'n');
  site.serve_release("/quarro-lan-0.2.0", Route{200, build}, build);

  // Read-only for the child alone: a bind mount in its own mount namespace,
  // which root cannot write through either.
  ChildRun run = site.run_child({{"readOnlyFolder", site.install.parent_path().string()}});
  EXPECT_EQ(run.code, 0);
  ASSERT_TRUE(run.report.is_object() && run.report.contains("install")) << run.report.dump();
  EXPECT_EQ(run.report["check"]["ok"], true);
  EXPECT_EQ(run.report["install"],
            (Json{{"ok", false},
                  {"value", fmt::format("Cannot install the update: {} is not writable by this user: Read-only file "
                                        "system (os error 30)",
                                        fs::canonical(site.install.parent_path()).string())}}));
  EXPECT_EQ(site.server.hits("/latest.json"), 1);
  EXPECT_EQ(site.server.hits("/quarro-lan-0.2.0"), 0);
  EXPECT_TRUE(site.installed_untouched());
}

}  // namespace
