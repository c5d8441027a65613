// How an app process ends and starts: signals, and a second start.

#include <gtest/gtest.h>
#include <signal.h>

#include <string.h>

#include "support.hpp"

namespace {

using namespace shell_test;

TEST(GtkLifecycle, EndingSignalsTakeTheWindowCloseExitPath) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    auto app = Process::spawn({self_path(), "--scenario", "until-signal"});
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE(app->read_until("ready"));
    app->signal(signal);
    // The run-event callback sees the final exit event, as after a close.
    EXPECT_TRUE(app->read_until("events ready exit-requested exit"));
    EXPECT_TRUE(app->read_until("app exited 0"));
    EXPECT_EQ(app->wait(), 0);
  }
}

}  // namespace
