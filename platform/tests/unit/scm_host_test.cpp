#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace sec = platform::security;

class ScmHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/scm-host-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("QUARRO_LAN_HOST_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    scm::host::testing::act_without_elevation(false);
    ::unsetenv("QUARRO_LAN_HOST_ROOT");
    fs::remove_all(root_);
  }

  scm::ScHandle manager(std::uint32_t access = scm::SC_MANAGER_ALL_ACCESS) {
    auto m = scm::open_sc_manager(access);
    EXPECT_TRUE(m.has_value());
    return m.value_or(nullptr);
  }

  scm::ScHandle create(scm::ScHandle m, const char16_t* name, const char16_t* binary = u"/bin/true",
                       std::uint32_t access = scm::SERVICE_ALL_ACCESS) {
    auto s = scm::create_service(m, name, nullptr, access, scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START,
                                 scm::SERVICE_ERROR_NORMAL, binary, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s.value_or(nullptr);
  }

  static std::int32_t code(const platform::IoError& e) { return e.raw_os_error().value_or(-1); }

  fs::path root_;
};

TEST(ScmCommandLine, SplitsWithTheWindowsRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  };
  const Case cases[] = {
      {u"C:\\svc.exe --vpn-admin-helper", {u"C:\\svc.exe", u"--vpn-admin-helper"}},
      {u"\"C:\\Program Files\\Q\\q.exe\" --vpn-admin-helper", {u"C:\\Program Files\\Q\\q.exe", u"--vpn-admin-helper"}},
      // The program name takes backslashes literally, even before its closing quote.
      {u"\"C:\\dir\\\" x", {u"C:\\dir\\", u"x"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p \"a b\\\\\" c", {u"p", u"a b\\", u"c"}},
      {u"p \"\" \t x", {u"p", u"", u"x"}},
      {u"p \"say \"\"hi\"\"\"", {u"p", u"say \"hi\""}},
      {u"p a\\b\\\\c", {u"p", u"a\\b\\\\c"}},
      {u"", {u""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scm::host::split_command_line(c.line), c.args) << platform::from_utf16_lossy(c.line);
}

TEST(ScmSecurity, SetAccessReplacesTheTrusteesEntriesOnly) {
  auto interactive = sec::well_known_sid(sec::WellKnownSidType::WinInteractiveSid);
  auto system = sec::well_known_sid(sec::WellKnownSidType::WinLocalSystemSid);
  auto old_bytes = sec::build_acl({{sec::ACCESS_DENIED_ACE_TYPE, 0, 0x10, interactive},
                                   {sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x201FD, system},
                                   {sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x2018D, interactive}});
  sec::ExplicitAccess ea;
  ea.access_permissions = 0x30;
  ea.access_mode = sec::AccessMode::SET_ACCESS;
  ea.trustee.trustee_form = sec::TrusteeForm::TRUSTEE_IS_SID;
  ea.trustee.trustee_type = sec::TrusteeType::TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.trustee.name = interactive.data();
  sec::Acl* merged = nullptr;
  ASSERT_EQ(sec::set_entries_in_acl(1, &ea, reinterpret_cast<const sec::Acl*>(old_bytes.data()), &merged), 0u);
  auto entries = sec::acl_entries(merged);
  sec::local_free(merged);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sid, interactive);
  EXPECT_EQ(entries[0].type, sec::ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(entries[0].mask, 0x30u);
  EXPECT_EQ(entries[1].sid, system);
  EXPECT_EQ(sec::sid_to_string(interactive), "S-1-5-4");
  EXPECT_EQ(sec::sid_to_string(sec::well_known_sid(sec::WellKnownSidType::WinBuiltinAdministratorsSid)),
            "S-1-5-32-544");
}

TEST(ScmSecurity, WellKnownSidNeedsRoomForIt) {
  std::uint8_t buf[8];
  std::uint32_t size = sizeof buf;
  auto r = sec::create_well_known_sid(sec::WellKnownSidType::WinInteractiveSid, nullptr, buf, &size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), platform::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 12u);
}

TEST_F(ScmHost, CreatedServiceHasItsDefinitionAndTheDefaultAccessList) {
  auto m = manager();
  auto s = create(m, u"Svc One", u"\"/opt/q q/q\" --vpn-admin-helper");
  auto config = scm::query_service_config(s);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->service_type, scm::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->start_type, scm::SERVICE_DEMAND_START);
  EXPECT_EQ(config->binary_path_name, u"\"/opt/q q/q\" --vpn-admin-helper");
  EXPECT_EQ(config->display_name, u"Svc One");
  EXPECT_EQ(config->service_start_name, u"LocalSystem");

  std::uint32_t needed = 0;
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
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{
                     {"S-1-5-18", 0x201FD}, {"S-1-5-32-544", 0xF01FF}, {"S-1-5-4", 0x2018D}, {"S-1-5-6", 0x2018D}}));

  // Names are matched without regard to case; a second create is refused.
  auto again = scm::create_service(m, u"svc one", nullptr, 0, scm::SERVICE_WIN32_OWN_PROCESS,
                                   scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL, u"/bin/true", nullptr,
                                   nullptr, nullptr, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(code(again.error()), platform::ERROR_SERVICE_EXISTS);
  EXPECT_TRUE(scm::close_service_handle(s));
  EXPECT_TRUE(scm::close_service_handle(m));
}

TEST_F(ScmHost, UnelevatedCallerHoldsTheInteractiveRightsOnly) {
  auto m = manager();
  auto s = create(m, u"Svc");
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
  for (const auto& c : before) {
    auto h = scm::open_service(*user_manager, u"Svc", c.access);
    EXPECT_EQ(h.has_value(), c.granted) << std::hex << c.access;
    if (h) scm::close_service_handle(*h);
    else EXPECT_EQ(code(h.error()), platform::ERROR_ACCESS_DENIED);
  }

  // Give the Interactive group start and stop as the installer does.
  scm::host::testing::act_without_elevation(false);
  auto interactive = sec::well_known_sid(sec::WellKnownSidType::WinInteractiveSid);
  sec::ExplicitAccess ea;
  ea.access_permissions = scm::SERVICE_START | scm::SERVICE_STOP;
  ea.access_mode = sec::AccessMode::SET_ACCESS;
  ea.trustee.name = interactive.data();
  auto defaults = sec::build_acl({{sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x2018D, interactive}});
  sec::Acl* merged = nullptr;
  ASSERT_EQ(sec::set_entries_in_acl(1, &ea, reinterpret_cast<const sec::Acl*>(defaults.data()), &merged), 0u);
  EXPECT_EQ(sec::set_security_info(s, sec::SeObjectType::SE_SERVICE, sec::DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   merged, nullptr),
            0u);
  sec::local_free(merged);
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
  auto missing = scm::open_service(m, u"Nope", scm::SERVICE_QUERY_STATUS);
  ASSERT_FALSE(missing);
  EXPECT_EQ(code(missing.error()), platform::ERROR_SERVICE_DOES_NOT_EXIST);

  auto s = create(m, u"Svc", u"/bin/true", scm::SERVICE_QUERY_STATUS);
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
  ASSERT_TRUE(scm::change_service_config(s, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE, scm::SERVICE_NO_CHANGE,
                                         nullptr, nullptr, nullptr, u".\\someone", nullptr, nullptr));
  ASSERT_TRUE(scm::change_service_config(s, scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DISABLED,
                                         scm::SERVICE_ERROR_IGNORE, u"/bin/false", nullptr, nullptr, nullptr, nullptr,
                                         u"Shown"));
  scm::ServiceDescription d{u"About it"};
  ASSERT_TRUE(scm::change_service_config2(s, scm::SERVICE_CONFIG_DESCRIPTION, &d));
  auto config = scm::query_service_config(s);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->service_start_name, u".\\someone");
  EXPECT_EQ(config->start_type, scm::SERVICE_DISABLED);
  EXPECT_EQ(config->binary_path_name, u"/bin/false");
  EXPECT_EQ(config->display_name, u"Shown");
  EXPECT_EQ(scm::query_service_description(s).value_or(u""), u"About it");
  auto start = scm::start_service(s, 0, nullptr);
  ASSERT_FALSE(start);
  EXPECT_EQ(code(start.error()), platform::ERROR_SERVICE_DISABLED);
  scm::close_service_handle(s);
  scm::close_service_handle(m);
}

TEST_F(ScmHost, DeletingAStoppedServiceRemovesIt) {
  auto m = manager();
  auto s = create(m, u"Svc");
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

}  // namespace
