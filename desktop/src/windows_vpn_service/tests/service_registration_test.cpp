/*
 * Tests how the service command line is built: a path stays bare unless it is empty or contains a
 * blank, tab or quote. In that case it is quoted, backslashes before a quote or before the closing
 * quote are doubled, and quotes are escaped. The second test feeds escaped arguments through the
 * host manager's split_command_line and expects them back unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "windows_vpn_service/service_registration.hpp"

namespace {

namespace scm = platform::scm;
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
    // Exactly two pieces means the escaped argument was not split at its blanks or quotes.
    ASSERT_EQ(split.size(), 2u) << arg;
    EXPECT_EQ(platform::from_utf16_lossy(split[1]), arg);
  }
}

}  // namespace
