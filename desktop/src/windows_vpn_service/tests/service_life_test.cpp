// Whole service lives in the host manager: real processes started by a
// manager of the test's own in a temporary host root.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "platform_testing/scm_manager.hpp"
#include "windows_vpn_service/service_control.hpp"
#include "windows_vpn_service/service_registration.hpp"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using namespace std::chrono_literals;

// Each test gets a fresh manager whose working files live under root_; TearDown releases the
// handles and the manager.
class ServiceLife : public ::testing::Test {
 protected:
  void SetUp() override { start_manager({}); }
  void TearDown() override {
    // Nothing may outlive the test.
    if (service_) {
      // A service with a live process id is killed with SIGKILL before its handle is closed, so no
      // service process outlives the test or its manager.
      if (auto st = scm::query_service_status_ex(service_, scm::SC_STATUS_PROCESS_INFO); st && st->process_id != 0)
        ::kill(static_cast<pid_t>(st->process_id), SIGKILL);
      scm::close_service_handle(service_);
    }
    if (manager_ != nullptr) scm::close_service_handle(manager_);
    // Resetting the manager last means no handle is closed after the manager behind it is gone.
    scm_.reset();
  }

  // A manager of the test's own, with `environment` added to its own.
  void start_manager(std::vector<std::string> environment) {
    // std::exchange nulls manager_, so a failed assertion below cannot leave TearDown closing the
    // old handle a second time.
    if (manager_ != nullptr) scm::close_service_handle(std::exchange(manager_, nullptr));
    scm_.reset();
    platform::testing::ScmManager::Options options;
    options.environment = std::move(environment);
    scm_.emplace(std::move(options));
    ASSERT_TRUE(scm_->running()) << scm_->error();
    // The test program writes its reports here, and read() takes files from this directory.
    root_ = scm_->root();
    auto m = scm::open_sc_manager(scm::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m);
    manager_ = *m;
  }

  void create(const std::string& mode, const char16_t* name = u"Test Service") {
    // The command line is the quoted test binary path followed by the mode word, which selects how
    // that program behaves.
    auto line = platform::to_utf16("\"" SCM_TEST_SERVICE_PATH "\" " + mode);
    auto s = scm::create_service(manager_, name, nullptr, scm::SERVICE_ALL_ACCESS, scm::SERVICE_WIN32_OWN_PROCESS,
                                 scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_TRUE(s) << s.error().display();
    service_ = *s;
  }

  // A failed query is flagged, but a zeroed record is returned so the caller can keep going.
  scm::ServiceStatusProcess status() {
    auto st = scm::query_service_status_ex(service_, scm::SC_STATUS_PROCESS_INFO);
    EXPECT_TRUE(st);
    return st.value_or(scm::ServiceStatusProcess{});
  }

  // Polls (bounded) until the service reaches `state`.
  bool wait_for_state(std::uint32_t state) {
    // Polls up to 1000 times, 10 ms apart, about 10 s in all.
    for (int i = 0; i < 1000; ++i) {
      if (status().current_state == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A missing file reads as an empty string, which the dispatcher-returned poll relies on.
  std::string read(const char* name) {
    std::ifstream in(root_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::optional<platform::testing::ScmManager> scm_;
  fs::path root_;
  scm::ScHandle manager_ = nullptr;
  scm::ScHandle service_ = nullptr;
};

TEST_F(ServiceLife, StartControlStopInOneLife) {
  create("normal");
  const char16_t* args[] = {u"--logging-directory", u"/tmp/a dir", u"--ipc-server-name", u"x"};
  // Four start arguments, one containing a space, to check that they arrive intact and in order.
  ASSERT_TRUE(scm::start_service(service_, 4, args));
  ASSERT_TRUE(wait_for_state(scm::SERVICE_RUNNING));
  auto running = status();
  // The running service accepts only the stop control.
  EXPECT_EQ(running.controls_accepted, scm::SERVICE_ACCEPT_STOP);
  ASSERT_NE(running.process_id, 0u);

  // The service main saw the name first, then the start arguments; the
  // process command line held only the binary path.
  EXPECT_EQ(read("seen-args"), "Test Service\n--logging-directory\n/tmp/a dir\n--ipc-server-name\nx\n");
  std::istringstream info(read("process-info"));
  long pid = 0, sid = 0, ppid = 0;
  info >> pid >> sid >> ppid;
  EXPECT_EQ(pid, static_cast<long>(running.process_id));
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));  // a session of its own, not the starter's
  EXPECT_NE(ppid, static_cast<long>(::getpid()));

  // A second start while running is refused with ERROR_SERVICE_ALREADY_RUNNING.
  auto again = scm::start_service(service_, 0, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().raw_os_error(), platform::ERROR_SERVICE_ALREADY_RUNNING);

  // Interrogate succeeds and reports RUNNING. Control code 200 fails as not implemented, and pause
  // fails as an invalid control.
  auto interrogated = scm::control_service(service_, scm::SERVICE_CONTROL_INTERROGATE);
  ASSERT_TRUE(interrogated);
  EXPECT_EQ(interrogated->current_state, scm::SERVICE_RUNNING);
  auto user = scm::control_service(service_, 200);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().raw_os_error(), scm::ERROR_CALL_NOT_IMPLEMENTED);
  auto pause = scm::control_service(service_, scm::SERVICE_CONTROL_PAUSE);
  ASSERT_FALSE(pause);
  EXPECT_EQ(pause.error().raw_os_error(), scm::ERROR_INVALID_SERVICE_CONTROL);

  ASSERT_TRUE(scm::control_service(service_, scm::SERVICE_CONTROL_STOP));
  ASSERT_TRUE(wait_for_state(scm::SERVICE_STOPPED));
  // Polls up to 500 × 10 ms for the program's dispatcher-returned report, which must hold "0".
  for (int i = 0; i < 500 && read("dispatcher-returned").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read("dispatcher-returned"), "0");
  EXPECT_EQ(status().process_id, 0u);
  // A stop sent to a stopped service fails with ERROR_SERVICE_NOT_ACTIVE.
  auto stop_again = scm::control_service(service_, scm::SERVICE_CONTROL_STOP);
  ASSERT_FALSE(stop_again);
  EXPECT_EQ(stop_again.error().raw_os_error(), platform::ERROR_SERVICE_NOT_ACTIVE);

  // A stopped service starts again as a fresh process.
  ASSERT_TRUE(scm::start_service(service_, 0, nullptr));
  ASSERT_TRUE(wait_for_state(scm::SERVICE_RUNNING));
  EXPECT_NE(status().process_id, running.process_id);
  // The second life got no start arguments, so only the service name was seen.
  EXPECT_EQ(read("seen-args"), "Test Service\n");
  ASSERT_TRUE(scm::control_service(service_, scm::SERVICE_CONTROL_STOP));
  EXPECT_TRUE(wait_for_state(scm::SERVICE_STOPPED));
}

// The start timeout is shortened to 500 ms in the manager's environment, so a program that never
// calls the dispatcher fails the start quickly with ERROR_SERVICE_REQUEST_TIMEOUT and the service
// stays stopped.
TEST_F(ServiceLife, ProgramThatNeverCallsTheDispatcherFailsToStart) {
  start_manager({"QUARRO_LAN_SCM_START_TIMEOUT_MS=500"});
  create("no-dispatcher");
  auto r = scm::start_service(service_, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), platform::ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(status().current_state, scm::SERVICE_STOPPED);
}

// In this mode the program exits on stop without reporting STOPPED. The manager still records the
// service as stopped, with ERROR_PROCESS_ABORTED as its exit code, and it can be started again.
TEST_F(ServiceLife, ProcessEndingWithoutStoppedIsSeenAsStopped) {
  create("exit-on-stop");
  ASSERT_TRUE(scm::start_service(service_, 0, nullptr));
  ASSERT_TRUE(wait_for_state(scm::SERVICE_RUNNING));
  ASSERT_TRUE(scm::control_service(service_, scm::SERVICE_CONTROL_STOP));
  ASSERT_TRUE(wait_for_state(scm::SERVICE_STOPPED));
  EXPECT_EQ(status().win32_exit_code, static_cast<std::uint32_t>(scm::ERROR_PROCESS_ABORTED));
  EXPECT_TRUE(scm::start_service(service_, 0, nullptr));
  ASSERT_TRUE(wait_for_state(scm::SERVICE_RUNNING));
  EXPECT_TRUE(scm::control_service(service_, scm::SERVICE_CONTROL_STOP));
  EXPECT_TRUE(wait_for_state(scm::SERVICE_STOPPED));
}

// Deleting a running service only marks it: it can still be opened, but starting it fails with
// ERROR_SERVICE_MARKED_FOR_DELETE. Once stopped it disappears, which is polled for up to 5 s.
TEST_F(ServiceLife, DeletedRunningServiceGoesAwayOnceStopped) {
  create("normal");
  ASSERT_TRUE(scm::start_service(service_, 0, nullptr));
  ASSERT_TRUE(wait_for_state(scm::SERVICE_RUNNING));
  ASSERT_TRUE(scm::delete_service(service_));
  auto still = scm::open_service(manager_, u"Test Service", scm::SERVICE_QUERY_STATUS);
  ASSERT_TRUE(still);  // marked, still there while it runs
  scm::close_service_handle(*still);
  auto restart = scm::start_service(service_, 0, nullptr);
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().raw_os_error(), platform::ERROR_SERVICE_MARKED_FOR_DELETE);
  ASSERT_TRUE(scm::control_service(service_, scm::SERVICE_CONTROL_STOP));
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    auto h = scm::open_service(manager_, u"Test Service", scm::SERVICE_QUERY_STATUS);
    gone = !h && h.error().raw_os_error() == platform::ERROR_SERVICE_DOES_NOT_EXIST;
    if (h) scm::close_service_handle(*h);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ServiceLife, UninstallOfAServiceThatDoesNotStopTimesOutAndKeepsIt) {
  // The service uses the name uninstall_service targets and ignores stop, so the uninstall's stop
  // wait times out and the service is left installed.
  create("ignore-stop", u"Quarro LAN");
  ASSERT_TRUE(scm::start_service(service_, 0, nullptr));
  ASSERT_TRUE(wait_for_state(scm::SERVICE_RUNNING));
  auto r = windows_vpn_service::uninstall_service();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Timeout while waiting for service to stop");
  auto h = scm::open_service(manager_, u"Quarro LAN", scm::SERVICE_QUERY_STATUS);
  EXPECT_TRUE(h);
  if (h) scm::close_service_handle(*h);
}

}  // namespace
