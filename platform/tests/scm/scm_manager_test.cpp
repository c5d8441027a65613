// The service manager as a process of its own: real processes, real
// callers of other identities, files planted under the host root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "access.hpp"
#include "base/unique_fd.hpp"
#include "database.hpp"
#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "platform_testing/scm_manager.hpp"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace sec = platform::security;
using namespace std::chrono_literals;
using platform::testing::ScmManager;
using platform::testing::UserProcess;

// A person's account (inside login.defs' UID_MIN..UID_MAX) and daemon
// accounts; none needs an entry in /etc/passwd.
constexpr uid_t kUser = 4242;
constexpr uid_t kNobody = 65534;
constexpr uid_t kSystemAccount = 999;

// Reduces an error to its raw OS code, or -1 when it carries none; code_of gives 0 for success, so
// a whole run of results can be compared as numbers in one string.
std::int32_t code(const platform::IoError& e) { return e.raw_os_error().value_or(-1); }
template <typename T>
std::int32_t code_of(const std::expected<T, platform::IoError>& r) {
  return r ? 0 : code(r.error());
}

// Builds manager options; with start false the test calls start() itself and checks its result and
// error().
ScmManager::Options options(std::vector<std::string> environment, fs::path root = {}, bool start = true) {
  ScmManager::Options o;
  o.root = std::move(root);
  o.environment = std::move(environment);
  o.start = start;
  return o;
}

// Reads the whole file as bytes into a string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Quotes the test service's path so a space in it stays one argument, then appends the mode word,
// such as normal or no-dispatcher.
std::u16string test_service_line(const std::string& mode) {
  return platform::to_utf16("\"" + platform::testing::scm_test_service_path().string() + "\" " + mode);
}

// The service's current state, or 0 when the status query fails.
std::uint32_t state(scm::ScHandle s) {
  auto st = scm::query_service_status_ex(s, scm::SC_STATUS_PROCESS_INFO);
  return st ? st->current_state : 0;
}

// Polls (bounded) until the service reaches `wanted`.
bool wait_for_state(scm::ScHandle s, std::uint32_t wanted) {
  // At most 1000 polls 10 ms apart, about ten seconds, before giving up.
  for (int i = 0; i < 1000; ++i) {
    if (state(s) == wanted) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ScmHost : public ::testing::Test {
 protected:
  // Every ScmHost test needs the manager that the fixture's ScmManager started; error() tells why
  // it is not running.
  void SetUp() override { ASSERT_TRUE(scm_.running()) << scm_.error(); }
  void TearDown() override {
    // Undoes any act_without_elevation(true) a test left in force, then closes every handle that
    // test_service collected.
    scm::host::testing::act_without_elevation(false);
    for (auto h : handles_) scm::close_service_handle(h);
  }

  // A failed open is recorded as a test failure and returns nullptr, so later calls receive a null
  // handle instead of throwing.
  scm::ScHandle manager(std::uint32_t access = scm::SC_MANAGER_ALL_ACCESS) {
    auto m = scm::open_sc_manager(access);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
    return m.value_or(nullptr);
  }

  // Creates a demand-start own-process service with the given binary line and no group,
  // dependencies or account; as in manager, a failure is recorded and a null handle returned.
  scm::ScHandle create(scm::ScHandle m, const char16_t* name, const char16_t* binary = u"/bin/true",
                       std::uint32_t access = scm::SERVICE_ALL_ACCESS) {
    auto s = scm::create_service(m, name, nullptr, access, scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START,
                                 scm::SERVICE_ERROR_NORMAL, binary, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s.value_or(nullptr);
  }

  // The test service in `mode`, with START and STOP granted to the
  // Interactive group in addition to its default rights. Closed at the end.
  scm::ScHandle test_service(const std::string& mode, const char16_t* name = u"Test Service") {
    // Both the manager and the service handles go into handles_, so TearDown closes them even when
    // an assertion ends the test early.
    auto m = manager();
    handles_.push_back(m);
    auto line = test_service_line(mode);
    auto s = create(m, name, line.c_str());
    handles_.push_back(s);
    grant_interactive(s, scm::SERVICE_START | scm::SERVICE_STOP);
    return s;
  }

  static void grant_interactive(scm::ScHandle s, std::uint32_t rights) {
    // The first query, with no buffer, only reports the size needed; its error is ignored, and the
    // second call fills a buffer of that size.
    std::uint32_t needed = 0;
    (void)scm::query_service_object_security(s, sec::DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<std::uint8_t> sd(needed);
    ASSERT_TRUE(scm::query_service_object_security(s, sec::DACL_SECURITY_INFORMATION, sd.data(), needed, &needed));
    bool present = false, defaulted = false;
    const sec::Acl* dacl = nullptr;
    ASSERT_TRUE(sec::get_security_descriptor_dacl(sd.data(), &present, &dacl, &defaulted));
    auto interactive = sec::well_known_sid(sec::WellKnownSidType::WinInteractiveSid);
    sec::ExplicitAccess ea;
    ea.access_permissions = rights;
    // GRANT_ACCESS adds the rights to what the Interactive group already holds, unlike the
    // SET_ACCESS replacement tested in UnelevatedCallerHoldsTheInteractiveRightsOnly.
    ea.access_mode = sec::AccessMode::GRANT_ACCESS;
    ea.trustee.trustee_type = sec::TrusteeType::TRUSTEE_IS_WELL_KNOWN_GROUP;
    ea.trustee.name = interactive.data();
    sec::Acl* merged = nullptr;
    ASSERT_TRUE(sec::set_entries_in_acl(1, &ea, dacl, &merged).has_value());
    EXPECT_TRUE(sec::set_security_info(s, sec::SeObjectType::SE_SERVICE, sec::DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, merged, nullptr)
                    .has_value());
    // The merged list from set_entries_in_acl is freed with local_free once it has been applied.
    sec::local_free(merged);
  }

  // The folder scm/run/<id> that the manager uses for the service with that number.
  fs::path run_dir(std::uint64_t id) const { return scm_.root() / "scm" / "run" / std::to_string(id); }

  ScmManager scm_;
  std::vector<scm::ScHandle> handles_;
};

TEST_F(ScmHost, CreatedServiceHasItsDefinitionAndTheDefaultAccessList) {
  auto m = manager();
  auto s = create(m, u"Svc One", u"\"/opt/q q/q\" --vpn-admin-helper");
  auto config = scm::query_service_config(s);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->service_type, scm::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->start_type, scm::SERVICE_DEMAND_START);
  EXPECT_EQ(config->binary_path_name, u"\"/opt/q q/q\" --vpn-admin-helper");
  EXPECT_EQ(config->display_name, u"Svc One");
  // An account not given at creation reads back as LocalSystem.
  EXPECT_EQ(config->service_start_name, u"LocalSystem");

  std::uint32_t needed = 0;
  // Asking with no buffer must fail with ERROR_INSUFFICIENT_BUFFER and set needed, which sizes the
  // second call.
  auto first = scm::query_service_object_security(s, sec::DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  ASSERT_FALSE(first);
  EXPECT_EQ(code(first.error()), platform::ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> sd(needed);
  ASSERT_TRUE(scm::query_service_object_security(s, sec::DACL_SECURITY_INFORMATION, sd.data(), needed, &needed));
  bool present = false, defaulted = false;
  const sec::Acl* dacl = nullptr;
  ASSERT_TRUE(sec::get_security_descriptor_dacl(sd.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& e : sec::acl_entries(dacl)) got.emplace_back(sec::sid_to_string(e.sid), e.mask);
  // The default list holds four entries in this order, compared as SID text and raw mask.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{
                     {"S-1-5-18", 0x201FD}, {"S-1-5-32-544", 0xF01FF}, {"S-1-5-4", 0x2018D}, {"S-1-5-6", 0x2018D}}));

  // Names are matched without regard to case; a second create is refused.
  auto again = scm::create_service(m, u"svc one", nullptr, 0, scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START,
                                   scm::SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(code(again.error()), platform::ERROR_SERVICE_EXISTS);
  EXPECT_TRUE(scm::close_service_handle(s));
  EXPECT_TRUE(scm::close_service_handle(m));
}

TEST_F(ScmHost, UnelevatedCallerHoldsTheInteractiveRightsOnly) {
  auto m = manager();
  auto s = create(m, u"Svc");
  // From here on, calls go out as an unelevated caller: asking for create rights on the manager is
  // denied, while connect alone is granted.
  scm::host::testing::act_without_elevation(true);

  auto refused_manager = scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  ASSERT_FALSE(refused_manager);
  EXPECT_EQ(code(refused_manager.error()), platform::ERROR_ACCESS_DENIED);
  auto user_manager = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  ASSERT_TRUE(user_manager);

  struct Case {
    std::uint32_t access;
    bool granted;
  };
  // The default list lets users query and interrogate, not start, stop or reconfigure.
  const Case before[] = {{scm::SERVICE_QUERY_STATUS, true},
                         {scm::SERVICE_QUERY_STATUS | scm::SERVICE_INTERROGATE, true},
                         {scm::SERVICE_START, false},
                         {scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS, false},
                         {scm::DELETE, false},
                         {scm::WRITE_DAC, false}};
  // Each case opens with exactly the listed rights; every refusal must be ERROR_ACCESS_DENIED, and
  // a granted handle is closed at once.
  for (const auto& c : before) {
    auto h = scm::open_service(*user_manager, u"Svc", c.access);
    EXPECT_EQ(h.has_value(), c.granted) << std::hex << c.access;
    if (h)
      scm::close_service_handle(*h);
    else
      EXPECT_EQ(code(h.error()), platform::ERROR_ACCESS_DENIED);
  }

  // Give the Interactive group start and stop as the installer does.
  scm::host::testing::act_without_elevation(false);
  auto interactive = sec::well_known_sid(sec::WellKnownSidType::WinInteractiveSid);
  sec::ExplicitAccess ea;
  ea.access_permissions = scm::SERVICE_START | scm::SERVICE_STOP;
  // SET_ACCESS makes the group's entry hold exactly START and STOP, dropping the 0x2018D it had in
  // the list built below.
  ea.access_mode = sec::AccessMode::SET_ACCESS;
  ea.trustee.name = interactive.data();
  // The list to merge into is built here, with the mask the default list gives the group, and is
  // not read from the service.
  auto defaults = sec::build_acl({{sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x2018D, interactive}});
  sec::Acl* merged = nullptr;
  ASSERT_TRUE(sec::set_entries_in_acl(1, &ea, reinterpret_cast<const sec::Acl*>(defaults.data()), &merged).has_value());
  EXPECT_TRUE(sec::set_security_info(s, sec::SeObjectType::SE_SERVICE, sec::DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     merged, nullptr)
                  .has_value());
  sec::local_free(merged);
  // Elevation is restored only for the rewrite and dropped again to check what the unelevated
  // caller now holds.
  scm::host::testing::act_without_elevation(true);
  auto link = scm::open_service(*user_manager, u"Svc", scm::SERVICE_START | scm::SERVICE_STOP);
  EXPECT_TRUE(link);
  if (link) scm::close_service_handle(*link);
  auto query = scm::open_service(*user_manager, u"Svc", scm::SERVICE_QUERY_STATUS);
  EXPECT_FALSE(query);  // SET_ACCESS replaced what the group held

  scm::close_service_handle(*user_manager);
  scm::close_service_handle(s);
  scm::close_service_handle(m);
}

TEST_F(ScmHost, HandleAccessAndMissingServiceErrors) {
  auto m = manager();
  // An unknown name fails with ERROR_SERVICE_DOES_NOT_EXIST, not with an access error.
  auto missing = scm::open_service(m, u"Nope", scm::SERVICE_QUERY_STATUS);
  ASSERT_FALSE(missing);
  EXPECT_EQ(code(missing.error()), platform::ERROR_SERVICE_DOES_NOT_EXIST);

  auto s = create(m, u"Svc", u"/bin/true", scm::SERVICE_QUERY_STATUS);
  // A service never started reports STOPPED with process id 0.
  auto status = scm::query_service_status_ex(s, scm::SC_STATUS_PROCESS_INFO);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, scm::SERVICE_STOPPED);
  EXPECT_EQ(status->process_id, 0u);
  // The handle was opened for status queries only.
  auto stop = scm::control_service(s, scm::SERVICE_CONTROL_STOP);
  ASSERT_FALSE(stop);
  EXPECT_EQ(code(stop.error()), platform::ERROR_ACCESS_DENIED);
  auto start = scm::start_service(s, 0, nullptr);
  ASSERT_FALSE(start);
  EXPECT_EQ(code(start.error()), platform::ERROR_ACCESS_DENIED);
  scm::close_service_handle(s);

  // With full access, stopping a stopped service gives ERROR_SERVICE_NOT_ACTIVE, and the shutdown
  // control is refused with ERROR_INVALID_PARAMETER.
  auto full = scm::open_service(m, u"Svc", scm::SERVICE_ALL_ACCESS);
  ASSERT_TRUE(full);
  auto not_active = scm::control_service(*full, scm::SERVICE_CONTROL_STOP);
  ASSERT_FALSE(not_active);
  EXPECT_EQ(code(not_active.error()), platform::ERROR_SERVICE_NOT_ACTIVE);
  auto shutdown = scm::control_service(*full, scm::SERVICE_CONTROL_SHUTDOWN);
  ASSERT_FALSE(shutdown);
  EXPECT_EQ(code(shutdown.error()), platform::ERROR_INVALID_PARAMETER);
  scm::close_service_handle(*full);
  scm::close_service_handle(m);
}

TEST_F(ScmHost, ChangeConfigLeavesAbsentSettingsAlone) {
  auto m = manager();
  auto s = create(m, u"Svc");
  // SERVICE_NO_CHANGE and null pointers leave those settings alone; only the account is set here.
  ASSERT_TRUE(scm::change_service_config(s, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE,
                                         nullptr, nullptr, nullptr, u".\\someone", nullptr, nullptr));
  // This change sets type, start type, error control, binary and display name but passes no
  // account, so the account from the first call must survive.
  ASSERT_TRUE(scm::change_service_config(s, scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DISABLED,
                                         scm::SERVICE_ERROR_IGNORE, u"/bin/false", nullptr, nullptr, nullptr, nullptr,
                                         u"Shown"));
  scm::ServiceDescription d{u"About it"};
  // The description is a setting of its own, changed through change_service_config2 and read back
  // with query_service_description.
  ASSERT_TRUE(scm::change_service_config2(s, scm::SERVICE_CONFIG_DESCRIPTION, &d));
  auto config = scm::query_service_config(s);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->service_start_name, u".\\someone");
  EXPECT_EQ(config->start_type, scm::SERVICE_DISABLED);
  EXPECT_EQ(config->binary_path_name, u"/bin/false");
  EXPECT_EQ(config->display_name, u"Shown");
  EXPECT_EQ(scm::query_service_description(s).value_or(u""), u"About it");
  // A disabled service refuses to start with ERROR_SERVICE_DISABLED.
  auto start = scm::start_service(s, 0, nullptr);
  ASSERT_FALSE(start);
  EXPECT_EQ(code(start.error()), platform::ERROR_SERVICE_DISABLED);
  scm::close_service_handle(s);
  scm::close_service_handle(m);
}

TEST_F(ScmHost, DeletingAStoppedServiceRemovesIt) {
  auto m = manager();
  auto s = create(m, u"Svc");
  // Deleting a stopped service marks it; a second delete through the same open handle reports
  // ERROR_SERVICE_MARKED_FOR_DELETE, and the name is gone once that handle closes.
  ASSERT_TRUE(scm::delete_service(s));
  auto again = scm::delete_service(s);
  ASSERT_FALSE(again);
  EXPECT_EQ(code(again.error()), platform::ERROR_SERVICE_MARKED_FOR_DELETE);
  scm::close_service_handle(s);
  auto gone = scm::open_service(m, u"Svc", scm::SERVICE_QUERY_STATUS);
  ASSERT_FALSE(gone);
  EXPECT_EQ(code(gone.error()), platform::ERROR_SERVICE_DOES_NOT_EXIST);
  // The name is free again.
  auto fresh = create(m, u"Svc");
  scm::close_service_handle(fresh);
  scm::close_service_handle(m);
}

TEST_F(ScmHost, DispatcherOutsideAServiceProcessFails) {
  // The table ends with a null entry; in a test process that no manager started as a service,
  // dispatching fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, and registering a handler
  // fails too.
  scm::ServiceTableEntry table[2] = {{u"Svc", [](std::uint32_t, char16_t**) {}}, {nullptr, nullptr}};
  auto r = scm::start_service_ctrl_dispatcher(table);
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  auto reg = scm::register_service_ctrl_handler_ex(
      u"Svc", [](std::uint32_t, std::uint32_t, void*, void*) -> std::uint32_t { return 0; }, nullptr);
  EXPECT_FALSE(reg);
}

TEST_F(ScmHost, StartOfAMissingProgramFailsAndLeavesItStopped) {
  auto m = manager();
  // The binary line names a program that does not exist; start reports ERROR_FILE_NOT_FOUND, and
  // the state stays STOPPED.
  auto s = create(m, u"Svc", u"/nonexistent/program --x");
  auto r = scm::start_service(s, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r.error()), platform::ERROR_FILE_NOT_FOUND);
  auto status = scm::query_service_status_ex(s, scm::SC_STATUS_PROCESS_INFO);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, scm::SERVICE_STOPPED);
  scm::close_service_handle(s);
  scm::close_service_handle(m);
}

TEST_F(ScmHost, WithoutAManagerTheRpcServerIsUnavailable) {
  auto m = manager();
  // Stopping the manager leaves m open; new connections then fail with RPC_S_SERVER_UNAVAILABLE,
  // whose display text carries code 1722.
  scm_.stop();
  auto none = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  ASSERT_FALSE(none);
  EXPECT_EQ(code(none.error()), platform::RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(none.error().display(), "The RPC server is unavailable. (os error 1722)");
  // A handle from before the manager went away fails its calls.
  auto gone = scm::open_service(m, u"Svc", scm::SERVICE_QUERY_STATUS);
  ASSERT_FALSE(gone);
  EXPECT_EQ(code(gone.error()), platform::RPC_S_CALL_FAILED);
  // Closing a handle whose manager is gone still succeeds.
  EXPECT_TRUE(scm::close_service_handle(m));
}

// What each caller may do to a service whose Interactive entry holds
// START and STOP besides the default rights.
TEST_F(ScmHost, CallersGetTheRightsOfTheirGroups) {
  // The expected rights below rely on kUser being among the accounts the manager counts as people.
  ASSERT_TRUE(platform::scm::manager::read_human_uids().contains(kUser));
  test_service("normal");
  // Runs the checks with uid and gid both set to uid and returns one line: each open's raw error
  // code, 0 for success, then the outcome of a start and a stop when the handle for 0x34 opens.
  auto as = [](uid_t uid) {
    return platform::testing::run_as(uid, uid, [] {
      auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
      if (!m) return fmt::format("connect={}", code(m.error()));
      auto try_open = [&](std::uint32_t access) {
        auto h = scm::open_service(*m, u"Test Service", access);
        if (h) scm::close_service_handle(*h);
        return code_of(h);
      };
      std::string out =
          fmt::format("create={} 34={} 24={} start={} change={} delete={} dac={}",
                      code_of(scm::open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE)),
                      try_open(0x34), try_open(0x24), try_open(scm::SERVICE_START),
                      try_open(scm::SERVICE_CHANGE_CONFIG), try_open(scm::DELETE), try_open(scm::WRITE_DAC));
      auto link = scm::open_service(*m, u"Test Service", 0x34);
      if (link) {
        auto started = scm::start_service(*link, 0, nullptr);
        // The wait's result is not checked; the state seen next is recorded in the string, so a
        // slow start shows up as a mismatch.
        wait_for_state(*link, scm::SERVICE_RUNNING);
        auto running = scm::query_service_status_ex(*link, scm::SC_STATUS_PROCESS_INFO);
        auto stopped = scm::control_service(*link, scm::SERVICE_CONTROL_STOP);
        out += fmt::format(" | start={} state={} stop={}", code_of(started), running ? running->current_state : 0,
                           code_of(stopped));
        wait_for_state(*link, scm::SERVICE_STOPPED);
        out += fmt::format(" state={}", state(*link));
        scm::close_service_handle(*link);
      }
      scm::close_service_handle(*m);
      return out;
    });
  };
  // A person's account starts and stops it, and nothing more.
  EXPECT_EQ(as(kUser), "create=5 34=0 24=0 start=0 change=5 delete=5 dac=5 | start=0 state=4 stop=0 state=1");
  // Daemon accounts (nobody, a system uid below UID_MIN) are no interactive users.
  EXPECT_EQ(as(kNobody), "create=5 34=5 24=5 start=5 change=5 delete=5 dac=5");
  EXPECT_EQ(as(kSystemAccount), "create=5 34=5 24=5 start=5 change=5 delete=5 dac=5");
}

TEST_F(ScmHost, DaemonAccountCannotStopARootService) {
  // test_service grants the Interactive group STOP, so this checks that nobody, who is not
  // interactive, cannot even open the service for stopping, and that the service keeps running.
  auto s = test_service("normal");
  ASSERT_TRUE(scm::start_service(s, 0, nullptr));
  ASSERT_TRUE(wait_for_state(s, scm::SERVICE_RUNNING));
  auto seen = platform::testing::run_as(kNobody, kNobody, [] {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    if (!m) return fmt::format("connect={}", code(m.error()));
    auto h = scm::open_service(*m, u"Test Service", scm::SERVICE_STOP);
    if (h) {
      (void)scm::control_service(*h, scm::SERVICE_CONTROL_STOP);
      scm::close_service_handle(*h);
    }
    scm::close_service_handle(*m);
    return fmt::format("stop open={}", code_of(h));
  });
  EXPECT_EQ(seen, "stop open=5");
  EXPECT_EQ(state(s), scm::SERVICE_RUNNING);
  // Nothing the service listens on is reachable in the host root either.
  for (const auto& entry : fs::recursive_directory_iterator(scm_.root()))
    if (entry.is_socket()) {
      // Every socket under the host root must be the manager's own; the running service must leave
      // no other socket there.
      EXPECT_EQ(entry.path().filename(), "manager.sock") << entry.path();
    }
  // Root still stops it as usual afterwards.
  ASSERT_TRUE(scm::control_service(s, scm::SERVICE_CONTROL_STOP));
  EXPECT_TRUE(wait_for_state(s, scm::SERVICE_STOPPED));
}

TEST(ScmHostEnvironment, StartedServiceRunsAsRootWithTheManagersEnvironment) {
  // The manager's environment carries a marker that the service must see; the caller later sets
  // its own value for the same variable.
  ScmManager scm_manager(options({"QUARRO_TEST_MARK=manager"}));
  ASSERT_TRUE(scm_manager.running()) << scm_manager.error();
  {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(m);
    auto line = test_service_line("normal");
    auto s = scm::create_service(*m, u"Test Service", nullptr, scm::SERVICE_ALL_ACCESS, scm::SERVICE_WIN32_OWN_PROCESS,
                                 scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_TRUE(s);
    // Everyone may start it.
    auto world = sec::well_known_sid(sec::WellKnownSidType::WinWorldSid);
    // A list granting all access to everyone replaces the default list, so kUser may start the
    // service directly.
    auto acl = sec::build_acl({{sec::ACCESS_ALLOWED_ACE_TYPE, 0, scm::SERVICE_ALL_ACCESS, world}});
    ASSERT_TRUE(sec::set_security_info(*s, sec::SeObjectType::SE_SERVICE, sec::DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, reinterpret_cast<const sec::Acl*>(acl.data()), nullptr)
                    .has_value());
    scm::close_service_handle(*s);
    scm::close_service_handle(*m);
  }
  // The starter sets variables in its own environment before starting; none of them may reach the
  // service, which gets the manager's environment.
  auto started = platform::testing::run_as(kUser, kUser, [] {
    ::setenv("QUARRO_TEST_MARK", "caller", 1);
    ::setenv("QUARRO_LAN_STANDIN_DIR", "/tmp/the-callers-programs", 1);
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    if (!m) return fmt::format("connect={}", code(m.error()));
    auto s = scm::open_service(*m, u"Test Service", scm::SERVICE_START);
    auto r =
        s ? scm::start_service(*s, 0, nullptr) : std::expected<void, platform::IoError>(std::unexpected(s.error()));
    if (s) scm::close_service_handle(*s);
    scm::close_service_handle(*m);
    return fmt::format("start={}", code_of(r));
  });
  ASSERT_EQ(started, "start=0");
  {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    auto s = scm::open_service(*m, u"Test Service", scm::SERVICE_QUERY_STATUS);
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_for_state(*s, scm::SERVICE_RUNNING));  // its files are written by then
    scm::close_service_handle(*s);
    scm::close_service_handle(*m);
  }
  // identity is read as uid and gid on the first line, then one environment variable per line.
  std::istringstream identity(slurp(scm_manager.root() / "identity"));
  std::string ids;
  std::getline(identity, ids);
  EXPECT_EQ(ids, "0 0");
  std::vector<std::string> env;
  for (std::string line; std::getline(identity, line);) env.push_back(line);
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("QUARRO_TEST_MARK=manager"));
  EXPECT_FALSE(has("QUARRO_TEST_MARK=caller"));
  EXPECT_FALSE(has("QUARRO_LAN_STANDIN_DIR=/tmp/the-callers-programs"));
  // The manager adds the host root variable, and no variable with the QUARRO_LAN_SCM_ prefix may
  // reach the service.
  EXPECT_TRUE(has("QUARRO_LAN_HOST_ROOT=" + scm_manager.root().string()));
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("QUARRO_LAN_SCM_")) << e;
  // Who started it reaches the service from the caller's credentials alone.
  EXPECT_EQ(slurp(scm_manager.root() / "starter"), fmt::format("{}:{}:", kUser, kUser));
  scm_manager.stop();  // stops the service too
}

TEST_F(ScmHost, IdleAndHalfWrittenConnectionsOfAUserDelayNoControl) {
  auto s = test_service("normal");
  ASSERT_TRUE(scm::start_service(s, 0, nullptr));
  ASSERT_TRUE(wait_for_state(s, scm::SERVICE_RUNNING));
  // Two pipes order the test against the child: the child writes to ready once all its connections
  // are held, then waits on go until root's calls are done, so the connections stay open
  // throughout.
  int ready_ends[2], go_ends[2];
  ASSERT_EQ(::pipe(ready_ends), 0);
  const base::UniqueFd ready[2] = {base::UniqueFd(ready_ends[0]), base::UniqueFd(ready_ends[1])};
  ASSERT_EQ(::pipe(go_ends), 0);
  const base::UniqueFd go[2] = {base::UniqueFd(go_ends[0]), base::UniqueFd(go_ends[1])};
  auto socket_path = (scm_.root() / "scm" / "manager.sock").string();
  // The child runs as kUser, so all its connections count against one user's limit.
  auto holder = UserProcess::start(kUser, kUser, [&] {
    auto connect = [&]() {
      base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
      return fd.release();  // held until this process ends
    };
    // Whether the manager answers an open request on `fd` (kept open).
    auto served = [](int fd) {
      // Sends the same twelve bytes as the unread senders below, then waits up to 30 seconds for
      // any answer.
      const char open[12] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
      if (fd < 0 || ::send(fd, open, sizeof open, MSG_NOSIGNAL) != sizeof open) return false;
      pollfd p{fd, POLLIN, 0};
      char answer[64];
      return ::poll(&p, 1, 30000) == 1 && ::recv(fd, answer, sizeof answer, MSG_DONTWAIT) > 0;
    };
    int idle = 0, partial = 0, unread = 0, excess = 0;
    // Twenty connections that never send anything.
    for (int i = 0; i < 20; ++i) idle += connect() >= 0;
    // A request cut short, then silence.
    for (int i = 0; i < 5; ++i) {
      int fd = connect();
      // Only three bytes are sent, fewer than the twelve that a full request takes here.
      partial += fd >= 0 && ::send(fd, "\x01\x00\x00", 3, MSG_NOSIGNAL) == 3;
    }
    // Requests sent as fast as they go, their answers never read.
    for (int i = 0; i < 5; ++i) {
      int fd = connect();
      if (fd < 0) continue;
      ++unread;
      const char open[12] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
      // Non-blocking sends stop once the socket buffer is full, or after 10000 requests, so the
      // child never blocks on a peer that has stopped reading.
      for (int n = 0; n < 10000 && ::send(fd, open, sizeof open, MSG_DONTWAIT | MSG_NOSIGNAL) > 0; ++n) {
      }
    }
    // More connections than one user may hold: those past the limit are
    // closed unanswered, the others answered. The unanswered senders above
    // may lose theirs meanwhile, so at most 64 - 30 and at least 64 - 25
    // more are served.
    for (int i = 0; i < 100; ++i) excess += served(connect());
    (void)!::write(ready[1].get(), "r", 1);
    char c;
    (void)!::read(go[0].get(), &c, 1);
    return fmt::format("idle={} partial={} unread={} excess={}", idle, partial, unread, excess);
  });
  char c = 0;
  // Waits until the child holds all its connections before trying root's calls.
  ASSERT_EQ(::read(ready[0].get(), &c, 1), 1);
  // With all of that held, root's controls, queries and starts still go through.
  ASSERT_TRUE(scm::control_service(s, scm::SERVICE_CONTROL_STOP));
  EXPECT_TRUE(wait_for_state(s, scm::SERVICE_STOPPED));
  ASSERT_TRUE(scm::start_service(s, 0, nullptr));
  ASSERT_TRUE(wait_for_state(s, scm::SERVICE_RUNNING));
  auto fresh = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  ASSERT_TRUE(fresh);
  scm::close_service_handle(*fresh);
  ASSERT_TRUE(scm::control_service(s, scm::SERVICE_CONTROL_STOP));
  EXPECT_TRUE(wait_for_state(s, scm::SERVICE_STOPPED));
  (void)!::write(go[1].get(), "g", 1);
  // wait() returns the string that the child built.
  const std::string held = holder.wait();
  int excess = -1;
  // The first three counts must be exact; 20 idle, 5 partial and 5 unread make 30 held, leaving 34
  // of 64, or 39 if the 5 unread senders are closed.
  ASSERT_EQ(std::sscanf(held.c_str(), "idle=20 partial=5 unread=5 excess=%d", &excess), 1) << held;
  EXPECT_GE(excess, 64 - 30) << held;
  EXPECT_LE(excess, 64 - 25) << held;
}

TEST_F(ScmHost, PlantedLinksAndFifosUnderTheRootAreNotFollowed) {
  auto s = test_service("normal");  // the root's first service: run folder 1
  // victim lies outside the service's folders, and planted links point at it; its content must
  // never change.
  fs::path victim = scm_.root() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_directories(run_dir(1));
  // output.log is planted as a link to victim before the first start; afterwards it must be a
  // regular file, not a link, and victim must be unchanged.
  fs::create_symlink(victim, run_dir(1) / "output.log");
  ASSERT_TRUE(scm::start_service(s, 0, nullptr));
  ASSERT_TRUE(wait_for_state(s, scm::SERVICE_RUNNING));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(run_dir(1) / "output.log")));
  ASSERT_TRUE(scm::control_service(s, scm::SERVICE_CONTROL_STOP));
  ASSERT_TRUE(wait_for_state(s, scm::SERVICE_STOPPED));

  // The record of a service's process, which a new manager acts on: a FIFO
  // there must not hang it, a link must not make it end someone else's process.
  pid_t bystander = ::fork();
  // The child replaces itself with a long sleep; _exit(127) runs only if execl fails.
  if (bystander == 0) {
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(bystander, 0);
  std::optional<std::uint64_t> started;
  // Waits up to about a second for the bystander's start time to be readable, then writes victim
  // as pid=... and start_time=... lines with its values, so a followed link would name a live
  // process.
  for (int i = 0; i < 1000 && !(started = platform::scm::manager::process_start_time(bystander)); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started);
  std::ofstream(victim, std::ios::trunc) << fmt::format("pid={}\nstart_time={}\n", bystander, *started);
  // Two rounds put a FIFO, then a link to victim, in place of the state file; each restarts the
  // manager, which must come up, report the service STOPPED and leave the bystander alive.
  for (bool fifo : {true, false}) {
    fs::remove(run_dir(1) / "state");
    if (fifo)
      ASSERT_EQ(::mkfifo((run_dir(1) / "state").c_str(), 0600), 0);
    else
      fs::create_symlink(victim, run_dir(1) / "state");
    // handles_ is cleared here so that TearDown does not close handles from the stopped manager
    // again.
    for (auto h : handles_) scm::close_service_handle(h);
    handles_.clear();
    scm_.stop();
    ASSERT_TRUE(scm_.start()) << scm_.error();
    auto m = manager();
    auto again = scm::open_service(m, u"Test Service", scm::SERVICE_QUERY_STATUS);
    ASSERT_TRUE(again) << fifo;
    EXPECT_EQ(state(*again), scm::SERVICE_STOPPED);
    scm::close_service_handle(*again);
    scm::close_service_handle(m);
    // With WNOHANG, waitpid returns 0 while the child is still running.
    EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander was killed";
  }
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

TEST(ScmHostRoot, ManagerRefusesFilesAndFoldersItCannotTrust) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& scm_dir, const fs::path& victim)> plant;
  };
  // Each case plants one thing in the scm folder of a fresh root before the manager's first start;
  // every case must make it exit with status 1, leave victim untouched and create no socket.
  const Case cases[] = {
      {"database is a link", [](const fs::path& d, const fs::path& v) { fs::create_symlink(v, d / "services.db"); }},
      {"database is a FIFO", [](const fs::path& d, const fs::path&) { ::mkfifo((d / "services.db").c_str(), 0644); }},
      {"database is corrupt", [](const fs::path& d, const fs::path&) { std::ofstream(d / "services.db") << "junk\n"; }},
      {"folder of a user", [](const fs::path& d, const fs::path&) { (void)!::chown(d.c_str(), kUser, kUser); }},
      {"folder others may write", [](const fs::path& d, const fs::path&) { ::chmod(d.c_str(), 0777); }},
      {"run folder is a link",
       [](const fs::path& d, const fs::path& v) { fs::create_symlink(v.parent_path(), d / "run"); }},
  };
  for (const auto& c : cases) {
    ScmManager m(options({}, {}, false));
    fs::path dir = m.root() / "scm";
    fs::create_directories(dir);
    fs::path victim = m.root() / "victim";
    // victim holds text in the database's record form, so a link followed for writing would show
    // up as a change.
    std::ofstream(victim) << "next_id=1\n";
    c.plant(dir, victim);
    EXPECT_FALSE(m.start()) << c.what;
    EXPECT_EQ(m.error(), "the service manager did not start: exit status 1") << c.what;
    EXPECT_EQ(slurp(victim), "next_id=1\n") << c.what;
    EXPECT_FALSE(fs::exists(dir / "manager.sock")) << c.what;
  }
}

// Apps of every user open their message servers in run/ipc: the manager
// keeps it root's drop box (sticky, not listable), also when root's app made
// it private first; a folder root handed to one user stays theirs.
TEST(ScmHostRoot, ManagerKeepsTheMessageChannelDropBox) {
  struct Case {
    const char* what;
    mode_t planted_mode;  // 0: none planted
    uid_t planted_owner;
    mode_t expected_mode;
    uid_t expected_owner;
  };
  // A root-owned folder is reset to 01733 owned by root, whatever mode root left; only a folder
  // owned by another user keeps its owner and mode.
  const Case cases[] = {
      {"fresh root", 0, 0, 01733, 0},
      {"made private by root", 0700, 0, 01733, 0},
      {"handed to a user", 0700, kUser, 0700, kUser},
  };
  for (const auto& c : cases) {
    ScmManager m(options({}, {}, false));
    const fs::path box = m.root() / "run" / "ipc";
    if (c.planted_mode != 0) {
      fs::create_directories(box);
      ASSERT_EQ(::chmod(box.c_str(), c.planted_mode), 0);
      ASSERT_EQ(::chown(box.c_str(), c.planted_owner, c.planted_owner), 0);
    }
    ASSERT_TRUE(m.start()) << c.what << ": " << m.error();
    struct stat st {};
    // lstat is used so that a link in place of the folder fails S_ISDIR instead of being followed.
    ASSERT_EQ(::lstat(box.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    EXPECT_EQ(st.st_mode & 07777, c.expected_mode) << c.what;
    EXPECT_EQ(st.st_uid, c.expected_owner) << c.what;
  }
}

TEST_F(ScmHost, SecondManagerOnTheSameRootIsRefused) {
  // The second manager shares the running one's root; its exit status 3 differs from the status 1
  // of a refused root.
  ScmManager second(options({}, scm_.root(), false));
  EXPECT_FALSE(second.start());
  EXPECT_EQ(second.error(), "the service manager did not start: exit status 3");
  // The first one serves on.
  auto m = manager();
  EXPECT_TRUE(scm::close_service_handle(m));
}

TEST(ScmHostRestart, ManagerKilledMidStartLeavesADatabaseTheNextOneReads) {
  // A very long start timeout keeps the start pending until the manager is killed.
  ScmManager scm_manager(options({"QUARRO_LAN_SCM_START_TIMEOUT_MS=600000"}));
  ASSERT_TRUE(scm_manager.running()) << scm_manager.error();
  // no-dispatcher mode is expected to leave the service START_PENDING and to record its pid in
  // no-dispatcher-pid under the root.
  auto line = test_service_line("no-dispatcher");
  auto starter_manager = scm::open_sc_manager(scm::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(starter_manager);
  auto s = scm::create_service(*starter_manager, u"Test Service", u"Shown", scm::SERVICE_ALL_ACCESS,
                               scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL,
                               line.c_str(), nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(s);
  std::expected<void, platform::IoError> start_result;
  // start_service blocks while the start is pending, so it runs on its own thread; that thread
  // returns only once the kill breaks its connection.
  std::thread starter([&] { start_result = scm::start_service(*s, 0, nullptr); });
  // Another connection sees the start under way.
  {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    ASSERT_TRUE(m);
    auto q = scm::open_service(*m, u"Test Service", scm::SERVICE_QUERY_STATUS);
    ASSERT_TRUE(q);
    bool pending = false;
    for (int i = 0; i < 1000 && !pending; ++i) {
      // Pending means the pid file and run/1/state both exist and the status is START_PENDING,
      // checked up to 1000 times 10 ms apart.
      pending =
          fs::exists(scm_manager.root() / "no-dispatcher-pid") &&
          fs::exists(scm_manager.root() / "scm" / "run" / "1" / "state") &&
          scm::query_service_status_ex(*q, scm::SC_STATUS_PROCESS_INFO)->current_state == scm::SERVICE_START_PENDING;
      if (!pending) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pending);
    scm::close_service_handle(*q);
    scm::close_service_handle(*m);
  }
  // A write cut short by an earlier death, left beside the database.
  std::ofstream(scm_manager.root() / "scm" / "services.db.tmp.1.0") << "next_id=";
  // kill ends the manager abruptly, unlike stop; the blocked start then fails with
  // RPC_S_CALL_FAILED.
  scm_manager.kill();
  starter.join();
  ASSERT_FALSE(start_result);
  EXPECT_EQ(code(start_result.error()), platform::RPC_S_CALL_FAILED);
  scm::close_service_handle(*s);
  scm::close_service_handle(*starter_manager);

  // The restarted manager must read the database as it was before the kill, report the service
  // STOPPED and remove the leftover temporary file.
  ASSERT_TRUE(scm_manager.start()) << scm_manager.error();
  auto m = scm::open_sc_manager(scm::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(m);
  auto again = scm::open_service(*m, u"Test Service", scm::SERVICE_ALL_ACCESS);
  ASSERT_TRUE(again);
  auto config = scm::query_service_config(*again);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->binary_path_name, line);
  EXPECT_EQ(config->display_name, u"Shown");
  EXPECT_EQ(scm::query_service_status_ex(*again, scm::SC_STATUS_PROCESS_INFO)->current_state, scm::SERVICE_STOPPED);
  EXPECT_FALSE(fs::exists(scm_manager.root() / "scm" / "services.db.tmp.1.0"));
  // The new manager ended the process the old one could no longer control.
  auto pid = static_cast<pid_t>(std::stol(slurp(scm_manager.root() / "no-dispatcher-pid")));
  // The pid comes from the file the service wrote; the loop waits up to ten seconds for its start
  // time to become unreadable, which means the process is gone.
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = !platform::scm::manager::process_start_time(pid);
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
  // And the service starts as ever.
  auto normal = test_service_line("normal");
  // Switching the binary line to normal mode shows that the restarted manager starts and stops the
  // service as before.
  ASSERT_TRUE(scm::change_service_config(*again, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE,
                                         normal.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(scm::start_service(*again, 0, nullptr));
  ASSERT_TRUE(wait_for_state(*again, scm::SERVICE_RUNNING));
  ASSERT_TRUE(scm::control_service(*again, scm::SERVICE_CONTROL_STOP));
  scm::close_service_handle(*again);
  scm::close_service_handle(*m);
}

}  // namespace
