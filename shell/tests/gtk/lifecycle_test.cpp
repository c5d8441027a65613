// How an app process ends and starts: signals, and a second start.

#include <gtest/gtest.h>
#include <signal.h>

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "shell/gtk.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell_testing/runtime_dir.hpp"
#include "support.hpp"

namespace {

using namespace shell_test;

// Each ending signal goes to a separate child run of this same executable in the "until-signal"
// scenario, which prints the run events it saw and its exit code; the test reads those lines from
// the child's stdout.
TEST(GtkLifecycle, EndingSignalsTakeTheWindowCloseExitPath) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    auto app = Process::spawn({self_path(), "--scenario", "until-signal"});
    ASSERT_TRUE(app) << app.error();
    // Waiting for "ready" puts the window up before the signal arrives, so the signal cannot land
    // while the app is still starting.
    ASSERT_TRUE(app->read_until("ready"));
    app->signal(signal);
    // The run-event callback sees the final exit event, as after a close.
    EXPECT_TRUE(app->read_until("events ready exit-requested exit"));
    EXPECT_TRUE(app->read_until("app exited 0"));
    EXPECT_EQ(app->wait(), 0);
  }
}

// The second start runs with DISPLAY and WAYLAND_DISPLAY emptied, so it cannot open a window; it
// must pass its arguments to this running instance through the single-instance plugin, print
// nothing and exit 0.
TEST(GtkLifecycle, ASecondStartWithoutADisplayHandsOverAndEnds) {
  shell::testing::ScopedRuntimeDir runtime_dir;
  shell::Builder builder;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> handed;
  builder.plugin(
      shell::plugins::single_instance::init([&](const AppHandle& app, std::vector<std::string> args, std::string) {
        // What the app's own callback does: raise the window.
        auto window = app->get_webview_window("main");
        EXPECT_TRUE(window->unminimize() && window->show() && window->set_focus());
        std::lock_guard lock(mutex);
        handed = std::move(args);
        cv.notify_all();
      }));
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    // Hiding the main window first lets the later visibility check show that the hand-over
    // callback raised it.
    ASSERT_TRUE(app->get_webview_window("main")->hide());
    auto second = run_self({"second-start", "from-second"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_EQ(second.out, "");
    std::unique_lock lock(mutex);
    // The callback runs on another thread, so the test blocks until that callback has stored the
    // handed arguments.
    cv.wait(lock, [&] { return !handed.empty(); });
    EXPECT_EQ(handed.back(), "from-second");
    lock.unlock();
    bool visible = false;
    // GTK widget state is read on the main thread, hence on_main.
    on_main(app, [&] {
      visible = gtk_widget_get_visible(GTK_WIDGET(shell::gtk::gtk_window(*app->get_webview_window("main"))));
    });
    EXPECT_TRUE(visible);
  });
}

}  // namespace
