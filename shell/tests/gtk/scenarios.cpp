// The test app as a process of its own, for what one process cannot show:
// another screen, two starts over the same data, a restart, WebDriver.

#include "scenarios.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "shell/builder.hpp"
#include "shell/plugins/single_instance.hpp"
#include "support.hpp"

namespace shell_test {

namespace {

// Each line goes out in one write straight to the stdout descriptor, with no stdio buffering, so a
// parent reading the pipe sees it while this process still runs; a failed write aborts.
void say(const std::string& line) {
  std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) std::abort();
}

constexpr const char* kApiUrl = "https://api.quarro-shell.test/";

}  // namespace

// A scenario either sets a body for the common run at the end, which exits once the body returns,
// or runs the harness itself with exit_when_done false and returns early; an unknown name returns
// 2.
int run_scenario(const std::string& name, const std::vector<std::string>& args) {
  shell::Builder builder;
  Harness harness;
  // "--automation" anywhere in the extra arguments turns on the builder's automation mode.
  bool automation = std::ranges::find(args, "--automation") != args.end();
  builder.automation(automation);

  std::function<void(const AppHandle&)> body;
  if (name == "geometry") {
    body = [&](const AppHandle& app) {
      harness.wait_ready("main");
      say(window_geometry(app, "main").dump());
    };
  } else if (name == "persist-write") {
    body = [&](const AppHandle& app) {
      harness.wait_ready("main");
      // persist-read, started later over the same data directory, reads this cookie and storage
      // value back.
      add_cookie(app, "main", "kept", "1", "api.quarro-shell.test", 3600);
      js(app, "main", "localStorage.setItem('kept', 'yes');");
      say("written");
    };
  } else if (name == "persist-read") {
    body = [&](const AppHandle& app) {
      harness.wait_ready("main");
      auto cookies = app->get_webview_window("main")->cookies_for_url(kApiUrl);
      Json names = Json::array();
      for (const auto& c : cookies.value_or(std::vector<shell::Cookie>{})) names.push_back(c.name + "=" + c.value);
      say(Json{{"cookies", names}, {"local", js(app, "main", "return localStorage.getItem('kept');")}}.dump());
    };
  } else if (name == "restart") {
    body = [&](const AppHandle& app) {
      harness.wait_ready("main");
      // The variable tells the two runs apart: it is set just before restarting, and each run
      // reports how many extra arguments it got so the caller can compare them.
      if (std::getenv("QUARRO_TEST_RESTARTED") == nullptr) {
        say("first " + std::to_string(args.size()));
        setenv("QUARRO_TEST_RESTARTED", "1", 1);
        app->restart(std::filesystem::read_symlink("/proc/self/exe"));
      } else {
        say("second " + std::to_string(args.size()));
      }
    };
  } else if (name == "second-start") {
    // Hands over to the instance that runs, or tells that it could not.
    builder.plugin(
        shell::plugins::single_instance::init([](const AppHandle&, std::vector<std::string>, std::string) {}));
    // A start that hands over is expected to end before this body runs, leaving stdout empty, as
    // the lifecycle test checks.
    body = [&](const AppHandle&) { say("no hand-over"); };
  } else if (name == "until-signal") {
    // Runs until something ends it; tells which run events it saw.
    int code = harness.run(
        builder, test_context(),
        [&](const AppHandle&) {
          harness.wait_ready("main");
          say("ready");
        },
        false);
    std::string events;
    // Events print in the order the run callback recorded them; any event other than Ready or Exit
    // prints as exit-requested.
    for (auto event : harness.run_events())
      events += event == shell::RunEvent::Ready  ? " ready"
                : event == shell::RunEvent::Exit ? " exit"
                                                 : " exit-requested";
    say("events" + events);
    say("app exited " + std::to_string(code));
    return code;
  } else if (name == "webdriver") {
    // Runs until the driver closes the window.
    int code = harness.run(
        builder, test_context(), [](const AppHandle&) {}, false);
    say("app exited " + std::to_string(code));
    return code;
  } else {
    say("unknown scenario " + name);
    return 2;
  }
  return harness.run(builder, test_context(), body);
}

}  // namespace shell_test
