// The identity a service's starter is handed over in, and a thread acting
// as another user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_identity.hpp"
#include "platform_testing/host_root.hpp"

namespace {

namespace fs = std::filesystem;
using platform::files::FileIdentity;

TEST(FileIdentity, TextFormAndBack) {
  struct Case {
    std::string text;
    std::optional<FileIdentity> identity;
  };
  // Valid texts must also format back exactly, so no groups means a trailing colon; the invalid
  // ones cover a missing field, an empty id, a sign, an empty group entry, a non-digit and an id
  // too large.
  const Case cases[] = {
      {"1000:1000:", FileIdentity{1000, 1000, {}}},
      {"0:0:0", FileIdentity{0, 0, {0}}},
      {"47601:47601:27,100,47601", FileIdentity{47601, 47601, {27, 100, 47601}}},
      {"", std::nullopt},
      {"1000:1000", std::nullopt},
      {"1000::", std::nullopt},
      {"-1:0:", std::nullopt},
      {"1000:1000:27,", std::nullopt},
      {"1000:1000:27,,4", std::nullopt},
      {"1000:1000:x", std::nullopt},
      {"99999999999:0:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::files::parse_file_identity(c.text), c.identity);
    if (c.identity) {
      EXPECT_EQ(platform::files::format_file_identity(*c.identity), c.text);
    }
  }
}

TEST(FileIdentity, WorkRunsAsTheUserAndTheProcessKeepsItsOwn) {
  // Only root can act as user 4244 here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path dir = platform::testing::make_temp_directory("file-identity");
  // Mode 0755 gives others no write permission, so the other user cannot create an entry inside
  // it.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const fs::path theirs = dir / "theirs";
  int made = -1;
  auto ran = platform::files::as_file_identity({4244, 4245, {}}, [&] { made = ::mkdir(theirs.c_str(), 0700); });
  // has_value means the identity switch and the work ran, even though mkdir itself failed.
  ASSERT_TRUE(ran.has_value());
  // Root's folder is closed to the user: nothing was made.
  EXPECT_EQ(made, -1);
  EXPECT_FALSE(fs::exists(theirs));
  // Mode 0777 lets any user create entries.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ran = platform::files::as_file_identity({4244, 4245, {}}, [&] { made = ::mkdir(theirs.c_str(), 0700); });
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(made, 0);
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  // Owner and group show both the user and the group were switched for the work.
  EXPECT_EQ(st.st_uid, 4244u);
  EXPECT_EQ(st.st_gid, 4245u);
  // After the work the process is still root.
  EXPECT_EQ(platform::files::own_file_identity().user, 0u);
  fs::remove_all(dir);
}

}  // namespace
