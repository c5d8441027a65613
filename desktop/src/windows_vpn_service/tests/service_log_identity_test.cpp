// The service log made as the starting user could make it: the service has
// every right, the logging directory is the app's choice.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "windows_vpn_service/service_log.hpp"

namespace {

namespace fs = std::filesystem;
using platform::files::FileIdentity;
using windows_vpn_service::open_service_log_file;

// Numeric ids with no account behind them; chown accepts any number, and the test needs no real
// user.
constexpr uid_t kUser = 4243;
constexpr gid_t kGroup = 4243;
constexpr gid_t kSharedGroup = 4300;

// Relative paths of everything below dir, sorted, so the comparison does not depend on
// directory-listing order.
std::vector<std::string> entries_below(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ServiceLogAsUser, OnlyWhatTheUserCouldMakeIsMade) {
  // Changing file ownership to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  char tmpl[] = "/tmp/svc-log-user-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  // The user's own folder, a folder of root's the user may only read, one
  // its group may write to, and a link of the user's into root's.
  const fs::path home = base / "home", root_only = base / "root-only", shared = base / "shared";
  fs::create_directories(home);
  fs::create_directories(root_only);
  fs::create_directories(shared);
  ASSERT_EQ(::chown(home.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root_only.c_str(), 0755), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, kSharedGroup), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  fs::create_symlink(root_only, home / "data");

  // alone has no supplementary groups; in_group adds the group that may write to `shared`.
  const FileIdentity alone{kUser, kGroup, {}};
  const FileIdentity in_group{kUser, kGroup, {kSharedGroup}};
  struct Case {
    const char* what;
    fs::path directory;
    FileIdentity who;
    bool made;
  };
  // made is true only where the user, acting alone or through the group, could create every
  // missing directory.
  const Case cases[] = {
      {"the user's own folder, parents included", home / "share" / "quarro" / "logs", alone, true},
      {"through the user's link into root's folder", home / "data" / "quarro" / "logs", alone, false},
      {"root's folder named directly", root_only / "logs", alone, false},
      {"a folder of the user's group", shared / "logs", in_group, true},
      {"that folder without the group", shared / "other-logs", alone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepared = open_service_log_file(c.directory, c.who);
    // On failure the error's display text is printed. On success, both the log file and the
    // directory are owned by the user, not by root.
    ASSERT_EQ(prepared.has_value(), c.made) << (prepared ? "" : prepared.error().display());
    if (prepared) {
      struct stat st {};
      ASSERT_EQ(::lstat((c.directory / "quarro-lan-vpn-service.log").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUser);
      ASSERT_EQ(::lstat(c.directory.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kUser);
    }
  }
  // Refused cases left nothing behind, not even partial directories. The shared folder holds
  // exactly the directory and log made for the group case.
  EXPECT_EQ(entries_below(root_only), std::vector<std::string>{});
  EXPECT_EQ(entries_below(shared), std::vector<std::string>({"logs", "logs/quarro-lan-vpn-service.log"}));
  // The process itself kept its own identity.
  EXPECT_EQ(platform::files::own_file_identity().user, 0u);
  fs::create_directories(base / "root-again");
  struct stat st {};
  ASSERT_EQ(::stat((base / "root-again").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  fs::remove_all(base);
}

}  // namespace
