// Registration against the host service manager (a manager process of the
// test's own, run as root).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/module.hpp"
#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "platform_testing/scm_manager.hpp"
#include "windows_vpn_service/service_control.hpp"
#include "windows_vpn_service/service_registration.hpp"

namespace {

namespace scm = platform::scm;
namespace sec = platform::security;
using namespace windows_vpn_service;

// gtest builds a fresh fixture, and so a fresh ScmManager, for each test. SetUp fails with the
// manager's error if it isn't running, and TearDown turns off the unelevated mode so a test that
// fails partway doesn't carry it into the next test.
class RegistrationOnHost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scm_.running()) << scm_.error(); }
  void TearDown() override { scm::host::testing::act_without_elevation(false); }

  struct Seen {
    scm::ServiceConfig config;
    std::u16string description;
    std::vector<sec::AceEntry> entries;
  };

  // Opens the installed service with config-query and read-control rights and gathers its config,
  // description and DACL entries. If the open fails, it records a failed expectation and returns
  // an empty Seen, so later checks fail instead of dereferencing.
  static Seen look() {
    Seen seen;
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    auto s = scm::open_service(*m, u"Quarro LAN", scm::SERVICE_QUERY_CONFIG | scm::READ_CONTROL);
    EXPECT_TRUE(s);
    if (!s) return seen;
    seen.config = scm::query_service_config(*s).value_or(scm::ServiceConfig{});
    seen.description = scm::query_service_description(*s).value_or(u"");
    std::uint32_t needed = 0;
    (void)scm::query_service_object_security(*s, sec::DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<std::uint8_t> sd(needed);
    EXPECT_TRUE(scm::query_service_object_security(*s, sec::DACL_SECURITY_INFORMATION, sd.data(), needed, &needed));
    bool present = false, defaulted = false;
    const sec::Acl* dacl = nullptr;
    EXPECT_TRUE(sec::get_security_descriptor_dacl(sd.data(), &present, &dacl, &defaulted));
    seen.entries = sec::acl_entries(dacl);
    scm::close_service_handle(*s);
    scm::close_service_handle(*m);
    return seen;
  }

  // Keeps only entries for SID S-1-5-4; the tests require exactly one, so an entry added twice by
  // a repeated install would show up here.
  static std::vector<sec::AceEntry> interactive_entries(const Seen& seen) {
    std::vector<sec::AceEntry> out;
    for (const auto& e : seen.entries)
      if (sec::sid_to_string(e.sid) == "S-1-5-4") out.push_back(e);
    return out;
  }

  platform::testing::ScmManager scm_;
};

TEST_F(RegistrationOnHost, InstallWritesTheDefinitionAndTheInteractiveEntry) {
  ASSERT_TRUE(install_service());
  auto seen = look();
  auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe);
  // Config values are compared as raw numbers.
  EXPECT_EQ(seen.config.service_type, 0x10u);
  EXPECT_EQ(seen.config.start_type, 3u);
  EXPECT_EQ(seen.config.error_control, 1u);
  EXPECT_EQ(seen.config.display_name, u"Quarro LAN");
  EXPECT_EQ(seen.config.service_start_name, u"LocalSystem");
  EXPECT_EQ(platform::from_utf16_lossy(seen.config.binary_path_name), exe->string() + " --vpn-admin-helper");
  EXPECT_EQ(seen.description, u"Quarro LAN VPN Service for setting up TAP device as admin");
  // START and STOP on top of the default user rights (0x2018D), which keep
  // SERVICE_QUERY_STATUS for the app's own opens.
  auto interactive = interactive_entries(seen);
  ASSERT_EQ(interactive.size(), 1u);
  EXPECT_EQ(interactive[0].mask, 0x201BDu);
  EXPECT_EQ(interactive[0].type, sec::ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(interactive[0].flags, 0);
  // The other entries of the default list stay.
  EXPECT_EQ(seen.entries.size(), 4u);
}

// After the config is changed by hand, a second install restores the start type and binary path,
// keeps the changed account and adds no second interactive entry.
TEST_F(RegistrationOnHost, SecondInstallKeepsOneServiceOneEntryAndAHandChangedAccount) {
  ASSERT_TRUE(install_service());
  {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_ALL_ACCESS);
    auto s = scm::open_service(*m, u"Quarro LAN", scm::SERVICE_CHANGE_CONFIG);
    ASSERT_TRUE(s);
    // SERVICE_NO_CHANGE keeps the type and the error control, and the null arguments leave the
    // remaining fields as they are.
    ASSERT_TRUE(scm::change_service_config(*s, scm::SERVICE_NO_CHANGE, scm::SERVICE_DISABLED, scm::SERVICE_NO_CHANGE,
                                           u"/somewhere/else", nullptr, nullptr, u"NT AUTHORITY\\LocalService", nullptr,
                                           nullptr));
    scm::close_service_handle(*s);
    scm::close_service_handle(*m);
  }
  ASSERT_TRUE(install_service());
  auto seen = look();
  EXPECT_EQ(seen.config.start_type, 3u);
  // Only a difference is checked here; the exact command line is compared in the first test.
  EXPECT_NE(seen.config.binary_path_name, u"/somewhere/else");
  EXPECT_EQ(seen.config.service_start_name, u"NT AUTHORITY\\LocalService");
  auto interactive = interactive_entries(seen);
  ASSERT_EQ(interactive.size(), 1u);
  EXPECT_EQ(interactive[0].mask, 0x201BDu);
  EXPECT_EQ(seen.entries.size(), 4u);
}

// Error 1060 after uninstall is the same error whose message, that the service does not exist,
// appears in the next test.
TEST_F(RegistrationOnHost, UninstallDeletesAStoppedService) {
  ASSERT_TRUE(install_service());
  ASSERT_TRUE(uninstall_service());
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  auto s = scm::open_service(*m, u"Quarro LAN", scm::SERVICE_QUERY_STATUS);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().raw_os_error(), 1060);
  scm::close_service_handle(*m);
}

// debug() prints a top message with the OS error as its cause. The three failures come from
// uninstalling with nothing installed, installing while the manager treats the caller as
// unelevated, and installing with the manager stopped. Elevation is restored first so the last
// failure comes only from the missing manager.
TEST_F(RegistrationOnHost, FailuresCarryTheOsErrorAsCause) {
  auto missing = uninstall_service();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(),
            "IO error in winapi call\n\nCaused by:\n    The specified service does not exist as an installed service. "
            "(os error 1060)");

  scm::host::testing::act_without_elevation(true);
  auto denied = install_service();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().debug(), "IO error in winapi call\n\nCaused by:\n    Access is denied. (os error 5)");
  scm::host::testing::act_without_elevation(false);

  // Stops the manager only for the rest of this test, because the next test gets a new fixture.
  scm_.stop();
  auto no_manager = install_service();
  ASSERT_FALSE(no_manager);
  EXPECT_EQ(no_manager.error().debug(),
            "IO error in winapi call\n\nCaused by:\n    The RPC server is unavailable. (os error 1722)");
}

// The app, run by a person's account, opens the installed service the way
// it does (0x34 for the link, 0x24 to stop it), starts and stops it, and can
// do nothing more to it.
TEST_F(RegistrationOnHost, InteractiveUserStartsAndStopsTheInstalledServiceOnly) {
  ASSERT_TRUE(install_service());
  {
    // The service's program: the small test service instead of this test binary.
    auto m = scm::open_sc_manager(scm::SC_MANAGER_ALL_ACCESS);
    auto s = scm::open_service(*m, u"Quarro LAN", scm::SERVICE_CHANGE_CONFIG);
    ASSERT_TRUE(s);
    // The path is quoted and followed by the argument normal, which is passed to the test service.
    auto line = platform::to_utf16("\"" + platform::testing::scm_test_service_path().string() + "\" normal");
    ASSERT_TRUE(scm::change_service_config(*s, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE,
                                           line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    scm::close_service_handle(*s);
    scm::close_service_handle(*m);
  }
  constexpr uid_t kUser = 4242;  // inside login.defs' UID_MIN..UID_MAX
  // run_as runs the lambda under that user and group ids and returns its string; every outcome is
  // folded into one string so a single comparison checks them all.
  auto seen = platform::testing::run_as(kUser, kUser, [] {
    auto manager = open_sc_manager(scm::SC_MANAGER_CONNECT);
    if (!manager) return manager.error().to_error().debug();
    auto code = [&](std::uint32_t access) {
      auto h = open_vpn_service(*manager, access);
      // Gives 0 on success, otherwise the OS error, or -1 when the failure carries none.
      return h ? 0 : h.error().io_error().raw_os_error().value_or(-1);
    };
    std::string out = fmt::format("34={} 24={} change={} delete={} uninstall={}", code(LINK_SERVICE_ACCESS),
                                  code(STOP_SERVICE_ACCESS), code(scm::SERVICE_CHANGE_CONFIG), code(scm::DELETE),
                                  code(UNINSTALL_SERVICE_ACCESS));
    auto link = open_vpn_service(*manager, LINK_SERVICE_ACCESS);
    if (!link) return out;
    // Started through the link handle, then polled up to 1000 times at 10 ms, about 10 seconds,
    // for RUNNING; the stop is attempted even if that state is never seen.
    auto started = scm::start_service(link->get(), 0, nullptr);
    out += fmt::format(" start={}", started ? 0 : started.error().raw_os_error().value_or(-1));
    for (int i = 0; i < 1000; ++i) {
      auto st = scm::query_service_status_ex(link->get(), scm::SC_STATUS_PROCESS_INFO);
      if (st && st->current_state == scm::SERVICE_RUNNING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto stopped = stop_service_by_name(true);
    out += fmt::format(" stop={}", stopped ? "ok" : stopped.error().debug());
    auto reinstall = install_service();
    // Only the first cause, the OS error text, goes into the result.
    out += fmt::format(" install={}", reinstall ? "ok" : reinstall.error().causes().front());
    return out;
  });
  // The link and stop opens succeed, the change, delete and uninstall opens are denied with error
  // 5, start and stop work, and reinstalling as this user is denied.
  EXPECT_EQ(seen, "34=0 24=0 change=5 delete=5 uninstall=5 start=0 stop=ok install=Access is denied. (os error 5)");
}

}  // namespace
