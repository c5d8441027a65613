// The switch that WebKitWebDriver starts the app with, as the main entry
// sees it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "quarro_app/app.hpp"
#include "quarro_main/main_entry.hpp"

namespace {

// The switch that WebKitWebDriver starts the app with.
class Automation : public ::testing::Test {
 protected:
  // Clearing the variable keeps a driver-started state from leaking into later tests.
  void TearDown() override { ::unsetenv("WEBKIT_INSPECTOR_SERVER"); }

  struct Outcome {
    int code = -1;
    std::string branch;
    std::string err;
  };
  // The fake branches only record their name. `code` stays -1 if `run_main` never returns a value,
  // and standard output is dropped.
  static Outcome run_main(std::vector<std::string> args) {
    Outcome o;
    quarro_main::Branches b;
    b.install_service = [&] { o.branch = "install"; };
    b.uninstall_service = [&] { o.branch = "uninstall"; };
    b.service_dispatcher = [&] { o.branch = "dispatcher"; };
    b.delete_tap = [&] { o.branch = "delete-tap"; };
    b.app = [&] {
      o.branch = "app";
      return 0;
    };
    std::string out;
    o.code = quarro_main::run_main(std::move(args), b, out, o.err);
    return o;
  }
};

// The same arguments fail with "Unrecognized argument" when the variable is unset. With it set,
// the switch is removed and the app branch runs.
TEST_F(Automation, CountsOnlyWhenTheDriverStartedTheApp) {
  const std::vector<std::string> args{"/opt/quarro-lan", "--automation"};
  EXPECT_FALSE(quarro_app::automation_requested(args));
  auto plain = run_main(args);
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.branch, "");
  EXPECT_TRUE(plain.err.starts_with("Unrecognized argument: --automation\n")) << plain.err;

  ::setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:43210", 1);
  EXPECT_TRUE(quarro_app::automation_requested(args));
  // The first element is the program name and is never taken as the switch.
  EXPECT_FALSE(quarro_app::automation_requested(std::vector<std::string>{"--automation"}));  // the program name
  // Only occurrences before `--` are removed. After `--` the text is a plain argument and stays.
  EXPECT_EQ(quarro_app::without_automation_switch({"/opt/quarro-lan", "--automation", "--", "--automation"}),
            (std::vector<std::string>{"/opt/quarro-lan", "--", "--automation"}));
  EXPECT_EQ(run_main(args).branch, "app");
  // Switches keep their meaning and order beside it.
  EXPECT_EQ(run_main({"/opt/quarro-lan", "--automation", "--install-service"}).branch, "install");
  EXPECT_EQ(run_main({"/opt/quarro-lan", "--automation", "bogus"}).code, 1);
}

}  // namespace
