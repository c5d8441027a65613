/*
 * Tests for the service-control host: splitting a service command line into arguments, merging
 * explicit-access entries into an ACL, working out the rights a caller gets from a service's
 * security descriptor, and reading the human uid range from a login.defs file. The access tests
 * build ACLs with sec::build_acl, turn them into descriptors, and read results back through
 * sec::acl_entries and sec::sid_to_string. mgr::identify maps a uid, a restricted flag and the
 * human range to a caller identity, and mgr::granted_rights checks that identity against a
 * descriptor.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "access.hpp"
#include "base/unique_fd.hpp"
#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace sec = platform::security;
namespace mgr = platform::scm::manager;

// The cases follow the Windows argument rules. Backslashes are literal unless they come before a
// quote. Two backslashes and a quote give one backslash and open or close quoting, so `"a b\\"`
// gives `a b\`. Three backslashes and a quote give one backslash and a literal quote, so `a\\\"b`
// gives `a\"b`. Inside quotes, a doubled quote gives one literal quote. An empty line still gives
// one empty program name.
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

// The old list holds a deny and an allow entry for Interactive around a LocalSystem entry.
// SET_ACCESS with mask 0x30 must drop both Interactive entries and put one allow entry of exactly
// 0x30 first, leaving LocalSystem untouched.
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
  ASSERT_TRUE(
      sec::set_entries_in_acl(1, &ea, reinterpret_cast<const sec::Acl*>(old_bytes.data()), &merged).has_value());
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

// Each round feeds the merged list back in as the old one, so the second round checks that
// granting twice is idempotent. 0x2018D | 0x30 = 0x201BD, and the expected order puts Interactive
// ahead of LocalSystem even though the input listed LocalSystem first.
TEST(ScmSecurity, GrantAccessAddsToTheTrusteesRights) {
  auto interactive = sec::well_known_sid(sec::WellKnownSidType::WinInteractiveSid);
  auto system = sec::well_known_sid(sec::WellKnownSidType::WinLocalSystemSid);
  auto old_bytes = sec::build_acl(
      {{sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x201FD, system}, {sec::ACCESS_ALLOWED_ACE_TYPE, 0, 0x2018D, interactive}});
  sec::ExplicitAccess ea;
  ea.access_permissions = 0x30;
  ea.access_mode = sec::AccessMode::GRANT_ACCESS;
  ea.trustee.trustee_type = sec::TrusteeType::TRUSTEE_IS_WELL_KNOWN_GROUP;
  ea.trustee.name = interactive.data();
  for (int round = 0; round < 2; ++round) {
    sec::Acl* merged = nullptr;
    ASSERT_TRUE(
        sec::set_entries_in_acl(1, &ea, reinterpret_cast<const sec::Acl*>(old_bytes.data()), &merged).has_value());
    auto entries = sec::acl_entries(merged);
    old_bytes = sec::build_acl(entries);
    sec::local_free(merged);
    // Granting again changes nothing: still one entry, with what it had and START | STOP.
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& e : entries) got.emplace_back(sec::sid_to_string(e.sid), e.mask);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{{"S-1-5-4", 0x201BD}, {"S-1-5-18", 0x201FD}}));
  }
}

// Each expected mask is the union of the allow entries matching the caller, minus the bits that
// any matching deny entry takes away. For example, a human uid matches Interactive and Everyone,
// giving 0x201BD & ~0x20 = 0x2019D. The human range is inclusive at both ends (1000 and 60000),
// and uid 0 checked as restricted counts only as a signed-in user.
TEST(ScmAccess, CallersGroupsAndDenyEntriesFirst) {
  using T = sec::WellKnownSidType;
  auto ace = [](std::uint8_t type, T who, std::uint32_t mask) {
    return sec::AceEntry{type, 0, mask, sec::well_known_sid(who)};
  };
  const auto allow = sec::ACCESS_ALLOWED_ACE_TYPE;
  const auto deny = sec::ACCESS_DENIED_ACE_TYPE;
  // A deny entry after the allow entries still takes its rights away.
  auto acl =
      sec::build_acl({ace(allow, T::WinLocalSystemSid, 0x201FD), ace(allow, T::WinBuiltinAdministratorsSid, 0xF01FF),
                      ace(allow, T::WinInteractiveSid, 0x201BD), ace(allow, T::WinAuthenticatedUserSid, 0x4),
                      ace(deny, T::WinWorldSid, 0x20)});
  auto sd = sec::build_security_descriptor(&acl);
  mgr::HumanUids humans{1000, 60000};
  struct Case {
    uid_t uid;
    bool restricted;
    std::uint32_t rights;
  };
  const Case cases[] = {
      {0, false, 0xF01FF & ~0x20u},     // LocalSystem and Administrators, less Everyone's denial
      {0, true, 0x201BD & ~0x20u},      // checked as a signed-in user
      {1000, false, 0x201BD & ~0x20u},  // first human uid: Interactive
      {60000, false, 0x201BD & ~0x20u},
      {999, false, 0x4},  // a system account: Authenticated Users only
      {60001, false, 0x4},
      {65534, false, 0x4},  // nobody
  };
  for (const auto& c : cases)
    EXPECT_EQ(mgr::granted_rights(sd, mgr::identify(c.uid, c.restricted, humans)), c.rights) << c.uid << c.restricted;
  // No list at all grants everything; a malformed descriptor nothing.
  EXPECT_EQ(mgr::granted_rights(sec::build_security_descriptor(nullptr), mgr::identify(65534, false, humans)),
            scm::SERVICE_ALL_ACCESS);
  EXPECT_EQ(mgr::granted_rights({1, 2, 3}, mgr::identify(0, false, humans)), 0u);
}

// The file checks the parser: a commented-out line is ignored, tabs and spaces both separate key
// and value, a trailing comment is dropped, SYS_UID_MAX does not count as UID_MAX, and a later
// non-numeric UID_MAX keeps 3000. mkstemp only creates the file; the ofstream then writes it by
// name.
TEST(ScmAccess, HumanUidsComeFromLoginDefs) {
  char tmpl[] = "/tmp/login-defs-XXXXXX";
  ASSERT_TRUE(base::UniqueFd(::mkstemp(tmpl)));
  std::ofstream(tmpl) << "# UID_MIN 5\nUID_MIN\t\t 2000\nUID_MAX 3000 # people\nSYS_UID_MAX 999\nUID_MAX x\n";
  auto range = mgr::read_human_uids(tmpl);
  EXPECT_EQ(range.min, 2000u);
  EXPECT_EQ(range.max, 3000u);
  ::unlink(tmpl);
  // A missing file yields the 1000 to 60000 default.
  auto fallback = mgr::read_human_uids("/nonexistent/login.defs");
  EXPECT_EQ(fallback.min, 1000u);
  EXPECT_EQ(fallback.max, 60000u);
}

// S-1-5-4 needs 12 bytes: an 8-byte header plus one 4-byte sub-authority. The call must fail with
// ERROR_INSUFFICIENT_BUFFER and write the needed size back through `size`.
TEST(ScmSecurity, WellKnownSidNeedsRoomForIt) {
  std::uint8_t buf[8];
  std::uint32_t size = sizeof buf;
  auto r = sec::create_well_known_sid(sec::WellKnownSidType::WinInteractiveSid, nullptr, buf, &size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), platform::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 12u);
}

}  // namespace
