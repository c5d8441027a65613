/*
 * Tests the app's start-up helpers: raising the main window, the run-event handler, and running
 * work on a dedicated named thread. The window and run-event tests build a fake app with the
 * identifier "quarro-lan". The window test adds fake windows that record each request they get,
 * and a capturing logger checks what was logged under the "quarro_lan_client" target. The window
 * test walks a table of failure points. The thread tests read the running thread's stack size and
 * name through pthread.
 */
#include "quarro_app/app.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform_testing/host_root.hpp"
#include "shell_testing/fake_app.hpp"

namespace {

namespace fs = std::filesystem;
using base::log::Level;
using base::log::testing::CaptureLogger;

// A window that records the requests it gets and fails the one it is told to.
class FakeWindow : public shell::Window {
 public:
  // An empty fail_at matches no request name, so a default window refuses nothing.
  explicit FakeWindow(std::string fail_at = "") : fail_at_(std::move(fail_at)) {}

  const std::string& label() const override { return label_; }
  std::expected<void, shell::Error> show() override { return request("show"); }
  std::expected<void, shell::Error> hide() override { return request("hide"); }
  std::expected<void, shell::Error> unminimize() override { return request("unminimize"); }
  std::expected<void, shell::Error> set_focus() override { return request("set_focus"); }
  std::expected<void, shell::Error> destroy() override { return request("destroy"); }
  std::expected<void, shell::Error> request_user_attention(std::optional<shell::UserAttention>) override {
    return request("request_user_attention");
  }
  std::expected<std::vector<shell::Cookie>, shell::Error> cookies_for_url(const std::string&) override {
    return std::vector<shell::Cookie>{};
  }

  std::vector<std::string> requests;

 private:
  // The request is recorded before it can fail, so a test sees exactly how far the caller got,
  // including the refused step.
  std::expected<void, shell::Error> request(const std::string& what) {
    requests.push_back(what);
    if (what == fail_at_) return std::unexpected(shell::Error(what + " refused"));
    return {};
  }
  std::string label_ = "main";
  std::string fail_at_;
};

// Adds no windows; each test adds the windows it needs.
std::shared_ptr<shell::testing::FakeApp> make_app() {
  shell::Context context;
  context.identifier = "quarro-lan";
  return std::make_shared<shell::testing::FakeApp>(context);
}

TEST(BringMainWindowUp, RequestsInOrderUntilTheFirstFailure) {
  auto& log = CaptureLogger::install();
  struct Case {
    std::optional<std::string> fail_at;  // nullopt: no window "main"
    std::vector<std::string> requests;
    std::string logged;
  };
  // Each failure point ends the sequence right after it. For example, refusing "show" leaves two
  // recorded requests and one error line, while refusing "set_focus" still records all three.
  const Case cases[] = {
      {"", {"unminimize", "show", "set_focus"}, ""},
      {"unminimize", {"unminimize"}, "Failed to bring main window up: unminimize refused"},
      {"show", {"unminimize", "show"}, "Failed to bring main window up: show refused"},
      {"set_focus", {"unminimize", "show", "set_focus"}, "Failed to bring main window up: set_focus refused"},
      {std::nullopt, {}, "Failed to bring main window up: Main window not found"},
  };
  for (const auto& c : cases) {
    log.clear();
    auto app = make_app();
    // With no failure point the window is still made but never added, so its recorded requests
    // must stay empty.
    auto window = std::make_shared<FakeWindow>(c.fail_at.value_or(""));
    if (c.fail_at) app->add_window("main", window);
    // Present in every case, so a missing "main" must be reported even though another window
    // exists.
    app->add_window("other", std::make_shared<FakeWindow>());
    // The arguments and directory passed here play no part in the expectations below.
    quarro_app::bring_main_window_up(app, {"/usr/bin/quarro-lan", "ignored"}, "/ignored");
    EXPECT_EQ(window->requests, c.requests) << c.fail_at.value_or("(no window)");
    auto records = log.records();
    // A run where every request succeeds must log nothing at all.
    if (c.logged.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, Level::Error);
      EXPECT_EQ(records[0].target, "quarro_lan_client");
      EXPECT_EQ(records[0].message, c.logged);
    }
  }
  EXPECT_EQ(quarro_app::make_window_not_found_error().display(), "Main window not found");
}

TEST(HandleRunEvent, OnlyTheFinalExitStopsTheServiceAndAFailureIsLogged) {
  auto& log = CaptureLogger::install();
  // A machine where the admin service is not installed.
  platform::testing::TempHostRoot root("quarro-app-root");
  auto app = make_app();
  quarro_app::handle_run_event(app, shell::RunEvent::Ready);
  quarro_app::handle_run_event(app, shell::RunEvent::ExitRequested);
  EXPECT_TRUE(log.records().empty());
  // Only the final Exit tries to stop the service. The stop fails on this root, and the handler
  // logs exactly one error line and returns.
  quarro_app::handle_run_event(app, shell::RunEvent::Exit);
  EXPECT_TRUE(log.contains(Level::Error, "quarro_lan_client", "Failed to stop VPN service: IO error in winapi call"));
  EXPECT_EQ(log.records().size(), 1u);
}

TEST(ContextThread, RunsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[16] = {};
  std::thread::id id;
  // The captured locals are read after the call returns, so the call must finish the thread's work
  // before returning.
  auto r = quarro_app::run_on_new_thread("generated ctx", quarro_app::CONTEXT_THREAD_STACK, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // A pthread name holds at most 15 characters plus the terminator, hence the 16-byte buffer;
    // "generated ctx" has 13.
    pthread_getname_np(pthread_self(), name, sizeof name);
    id = std::this_thread::get_id();
  });
  ASSERT_TRUE(r);
  // 8388608 is 8 × 1024 × 1024 bytes, the 8 MiB named in the panic text below.
  EXPECT_EQ(quarro_app::CONTEXT_THREAD_STACK, 8388608u);
  // At least, not equal, since the system may round the requested size up.
  EXPECT_GE(stack, quarro_app::CONTEXT_THREAD_STACK);
  EXPECT_STREQ(name, "generated ctx");
  EXPECT_NE(id, std::this_thread::get_id());

  // A stack the system cannot give.
  bool ran = false;
  // A one-byte stack is below what the thread library accepts, so creation fails and the body must
  // never run.
  auto refused = quarro_app::run_on_new_thread("x", 1, [&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(ran);

  // Without an explicit stack size the helper uses the 8 MiB default, and the built context
  // carries the app's identifier.
  EXPECT_EQ(quarro_app::build_context_on_thread().identifier, "quarro-lan");
}

TEST(ContextThreadDeathTest, AThreadThatCannotBeMadeIsAPanic) {
  // The threadsafe style re-runs the test in a fresh process, so threads started by other tests do
  // not interfere with the death.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The panic text must be followed by the system's reason for refusing the thread.
  EXPECT_DEATH(quarro_app::build_context_on_thread(1), "unable to create thread with 8MiB stack: .+");
}

}  // namespace
