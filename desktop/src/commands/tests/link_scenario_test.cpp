// The link through the host's Service Control Manager to a real service
// process (link_test_service), in a temporary host root.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/service_connection.hpp"
#include "platform/service_control.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "platform_testing/scm_manager.hpp"
#include "test_support.hpp"

namespace commands::testing {
namespace {

using shell::Json;

const Json kMacJson = Json::parse("[2,255,16,0,1,171]");

// One run of the app: its own state and router over the real manager.
struct AppRun {
  AppRun() : control(make_control()) { app->state().manage(control); }
  ~AppRun() { router.reset(); }

  bool linked() {
    auto check = [](ServiceControl c) -> runtime::awaitable<bool> {
      auto locked = co_await c.lock();
      co_return locked.slot().has_value();
    };
    return app->runtime().block_on(check(control));
  }

  std::unique_ptr<ipc::Router> router = std::make_unique<ipc::Router>();
  AppOwner app;
  ServiceControl control;

 private:
  ServiceControl make_control() {
    LinkSettings settings;  // the real operations
    settings.router = router.get();
    return new_service_control(std::move(settings));
  }
};

class LinkScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scm_.running()) << scm_.error();
    auto m = scm::open_sc_manager(scm::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m) << m.error().display();
    manager_ = *m;
    auto line = platform::to_utf16("\"" LINK_TEST_SERVICE_PATH "\"");
    auto s = scm::create_service(manager_, u"Quarro LAN", u"Quarro LAN", scm::SERVICE_ALL_ACCESS,
                                 scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL,
                                 line.c_str(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(s) << s.error().display();
    service_ = *s;
  }
  void TearDown() override {
    // Nothing may outlive the test.
    if (service_) {
      if (auto pid = process_id(); pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
      (void)scm::delete_service(service_);
      scm::close_service_handle(service_);
    }
    if (manager_) scm::close_service_handle(manager_);
  }

  std::uint32_t state() {
    auto st = scm::query_service_status_ex(service_, scm::SC_STATUS_PROCESS_INFO);
    return st ? st->current_state : 0;
  }
  std::uint32_t process_id() {
    auto st = scm::query_service_status_ex(service_, scm::SC_STATUS_PROCESS_INFO);
    return st ? st->process_id : 0;
  }
  std::vector<std::string> seen_args() {
    std::ifstream in(root_.path() / "link-test-service.args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempHostRoot root_;
  platform::testing::ScmManager scm_{{.root = root_.path(), .environment = {}, .start = true}};
  scm::ScHandle manager_ = nullptr;
  scm::ScHandle service_ = nullptr;
};

TEST_F(LinkScenario, StartsRestartsAndStopsTheRealService) {
  AppRun first;
  ASSERT_EQ(call(first.app, "start_tap_and_get_mac_address").value, kMacJson);
  auto args = seen_args();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "Quarro LAN");
  EXPECT_EQ(args[1], "--logging-directory");
  EXPECT_EQ(args[2], first.app->app_log_dir()->string());
  EXPECT_EQ(args[3], "--ipc-server-name");
  EXPECT_TRUE(ipc::is_uuid_text(args[4]));
  const auto first_pid = process_id();
  ASSERT_NE(first_pid, 0u);

  // The held link serves the next call without a new start.
  EXPECT_EQ(call(first.app, "start_tap_and_get_mac_address").value, kMacJson);
  EXPECT_EQ(process_id(), first_pid);

  // A later run of the app finds the service running: it is stopped and
  // started again for that run's server, which ends the first run's link.
  AppRun second;
  ASSERT_EQ(call(second.app, "start_tap_and_get_mac_address").value, kMacJson);
  EXPECT_NE(process_id(), first_pid);
  EXPECT_NE(seen_args().at(4), args[4]);
  EXPECT_TRUE(eventually([&] { return !first.linked(); }));

  EXPECT_EQ(call(second.app, "stop_vpn_service").value, Json(nullptr));
  EXPECT_EQ(state(), scm::SERVICE_STOPPED);
  EXPECT_TRUE(eventually([&] { return !second.linked(); }));
  EXPECT_EQ(call(second.app, "stop_vpn_service").value, Json(nullptr));  // already stopped

  // A service process that dies clears its link, and the next call starts
  // the service again.
  ASSERT_EQ(call(second.app, "start_tap_and_get_mac_address").value, kMacJson);
  ASSERT_EQ(::kill(static_cast<pid_t>(process_id()), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !second.linked(); }));
  EXPECT_EQ(call(second.app, "start_tap_and_get_mac_address").value, kMacJson);
  EXPECT_EQ(call(second.app, "stop_vpn_service").value, Json(nullptr));
}

TEST_F(LinkScenario, AServiceThatIsNotInstalledIsReported) {
  ASSERT_TRUE(scm::delete_service(service_));
  scm::close_service_handle(service_);
  service_ = nullptr;
  AppRun run;
  for (const char* command : {"start_tap_and_get_mac_address", "stop_vpn_service"}) {
    SCOPED_TRACE(command);
    auto answer = call(run.app, command);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("IO error in winapi call"));
  }
  EXPECT_FALSE(run.linked());
}

}  // namespace
}  // namespace commands::testing
