#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/module.hpp"
#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "windows_vpn_service/service_control.hpp"
#include "windows_vpn_service/service_registration.hpp"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace sec = platform::security;
using namespace windows_vpn_service;

TEST(ServiceRegistration, EscapesTheExecutablePath) {
  struct Case {
    std::string path;
    std::string command_line;
  };
  const Case cases[] = {
      {R"(C:\Quarro\quarro-lan.exe)", R"(C:\Quarro\quarro-lan.exe --vpn-admin-helper)"},
      {R"(C:\Program Files\Quarro\quarro-lan.exe)", R"("C:\Program Files\Quarro\quarro-lan.exe" --vpn-admin-helper)"},
      {R"(C:\odd dir\)", R"("C:\odd dir\\" --vpn-admin-helper)"},
      {R"(C:\a b\\)", R"("C:\a b\\\\" --vpn-admin-helper)"},
      {R"(C:\a\"b c)", R"("C:\a\\\"b c" --vpn-admin-helper)"},
      {"tab\there", "\"tab\there\" --vpn-admin-helper"},
      {"", R"("" --vpn-admin-helper)"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_command_line(c.path), c.command_line) << c.path;
}

TEST(ServiceRegistration, EscapedArgumentsSplitBackToThemselves) {
  // The host manager splits the binary path with the same rules when it starts the service.
  for (std::string arg : {"plain", "with blank", "trailing\\", "a\\\"quote", "two\\\\\"x y", "\"", "a\\b c\\\\"}) {
    auto line = "prog " + escape_command_line_argument(arg);
    auto split = scm::host::split_command_line(platform::to_utf16(line));
    ASSERT_EQ(split.size(), 2u) << arg;
    EXPECT_EQ(platform::from_utf16_lossy(split[1]), arg);
  }
}

class RegistrationOnHost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/svc-registration-test-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("QUARRO_LAN_HOST_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    scm::host::testing::act_without_elevation(false);
    ::unsetenv("QUARRO_LAN_HOST_ROOT");
    fs::remove_all(root_);
  }

  struct Seen {
    scm::ServiceConfig config;
    std::u16string description;
    std::vector<sec::AceEntry> entries;
  };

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

  static std::vector<sec::AceEntry> interactive_entries(const Seen& seen) {
    std::vector<sec::AceEntry> out;
    for (const auto& e : seen.entries)
      if (sec::sid_to_string(e.sid) == "S-1-5-4") out.push_back(e);
    return out;
  }

  fs::path root_;
};

TEST_F(RegistrationOnHost, InstallWritesTheDefinitionAndTheInteractiveEntry) {
  ASSERT_TRUE(install_service());
  auto seen = look();
  auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(seen.config.service_type, 0x10u);
  EXPECT_EQ(seen.config.start_type, 3u);
  EXPECT_EQ(seen.config.error_control, 1u);
  EXPECT_EQ(seen.config.display_name, u"Quarro LAN");
  EXPECT_EQ(seen.config.service_start_name, u"LocalSystem");
  EXPECT_EQ(platform::from_utf16_lossy(seen.config.binary_path_name), exe->string() + " --vpn-admin-helper");
  EXPECT_EQ(seen.description, u"Quarro LAN VPN Service for setting up TAP device as admin");
  auto interactive = interactive_entries(seen);
  ASSERT_EQ(interactive.size(), 1u);
  EXPECT_EQ(interactive[0].mask, 0x30u);
  EXPECT_EQ(interactive[0].type, sec::ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(interactive[0].flags, 0);
  // The other entries of the default list stay.
  EXPECT_EQ(seen.entries.size(), 4u);
}

TEST_F(RegistrationOnHost, SecondInstallKeepsOneServiceOneEntryAndAHandChangedAccount) {
  ASSERT_TRUE(install_service());
  {
    auto m = scm::open_sc_manager(scm::SC_MANAGER_ALL_ACCESS);
    auto s = scm::open_service(*m, u"Quarro LAN", scm::SERVICE_CHANGE_CONFIG);
    ASSERT_TRUE(s);
    ASSERT_TRUE(scm::change_service_config(*s, scm::SERVICE_NO_CHANGE, scm::SERVICE_DISABLED, scm::SERVICE_NO_CHANGE,
                                           u"/somewhere/else", nullptr, nullptr, u"NT AUTHORITY\\LocalService",
                                           nullptr, nullptr));
    scm::close_service_handle(*s);
    scm::close_service_handle(*m);
  }
  ASSERT_TRUE(install_service());
  auto seen = look();
  EXPECT_EQ(seen.config.start_type, 3u);
  EXPECT_NE(seen.config.binary_path_name, u"/somewhere/else");
  EXPECT_EQ(seen.config.service_start_name, u"NT AUTHORITY\\LocalService");
  EXPECT_EQ(interactive_entries(seen).size(), 1u);
  EXPECT_EQ(seen.entries.size(), 4u);
}

TEST_F(RegistrationOnHost, UninstallDeletesAStoppedService) {
  ASSERT_TRUE(install_service());
  ASSERT_TRUE(uninstall_service());
  auto m = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
  auto s = scm::open_service(*m, u"Quarro LAN", scm::SERVICE_QUERY_STATUS);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().raw_os_error(), 1060);
  scm::close_service_handle(*m);
}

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
}

}  // namespace
