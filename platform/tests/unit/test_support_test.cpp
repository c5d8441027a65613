// The shared test support (temporary host roots, test addresses) and the
// host's lock files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "host_root.hpp"
#include "platform/state_root.hpp"
#include "platform_testing/host_root.hpp"
#include "platform_testing/netns.hpp"

namespace {

namespace fs = std::filesystem;
using platform::testing::TempHostRoot;

// Each TempHostRoot sets QUARRO_LAN_HOST_ROOT to a new directory and, when destroyed, removes that
// directory and restores the previous value, so nested roots unwind like a stack. A name prefix
// becomes "<prefix>-…". With the variable unset, state_root falls back to
// /var/lib/quarro-lan-host.
TEST(TempHostRoot, PointsTheStateRootAtANewDirectoryAndPutsBackTheOneBefore) {
  ::setenv("QUARRO_LAN_HOST_ROOT", "/nonexistent/before", 1);
  fs::path outer_path, inner_path;
  {
    TempHostRoot outer;
    outer_path = outer.path();
    EXPECT_TRUE(fs::is_directory(outer_path));
    EXPECT_EQ(platform::state_root(), outer_path);
    {
      TempHostRoot inner("quarro-inner");
      inner_path = inner.path();
      EXPECT_NE(inner_path, outer_path);
      EXPECT_TRUE(inner_path.filename().string().starts_with("quarro-inner-"));
      EXPECT_EQ(platform::state_root(), inner_path);
      std::ofstream(inner_path / "file") << "x";
    }
    EXPECT_FALSE(fs::exists(inner_path));
    EXPECT_EQ(platform::state_root(), outer_path);
  }
  EXPECT_FALSE(fs::exists(outer_path));
  EXPECT_EQ(platform::state_root(), fs::path("/nonexistent/before"));
  ::unsetenv("QUARRO_LAN_HOST_ROOT");
  EXPECT_EQ(platform::state_root(), fs::path("/var/lib/quarro-lan-host"));
}

TEST(TestNetwork, OnlyAddressesInside198_18Of15AreTaken) {
  struct Case {
    const char* cidr;
    bool inside;
  } cases[] = {
      {"198.18.5.1/24", true},
      {"198.19.255.254/16", true},
      {"198.18.0.1", true},
      {"198.18.0.0/15", true},
      {"198.18.0.0/14", false},
      {"198.20.0.1/24", false},
      {"198.17.255.255/32", false},
      {"10.0.0.1/24", false},
      {"192.168.1.1/24", false},
      {"198.18.1.1/33", false},
      {"198.18.1.1/", false},
      {"198.18.1/24", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::testing::is_test_network(c.cidr), c.inside) << c.cidr;
}

// The two opens are separate descriptions of one file, so they conflict even inside one process.
// With `false` (a try), the call returns the errno value instead of waiting. Closing the holder
// frees the lock, and a bad descriptor gives EBADF.
TEST(LockFile, ATryFailsWhileAnotherOpenHoldsItAndSucceedsOnceItIsClosed) {
  TempHostRoot root;
  const auto path = root.path() / "lock";
  base::UniqueFd first(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  base::UniqueFd second(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(platform::host::lock_file(first.get(), false), 0);
  EXPECT_EQ(platform::host::lock_file(second.get(), false), EWOULDBLOCK);
  first.reset();
  EXPECT_EQ(platform::host::lock_file(second.get(), false), 0);
  EXPECT_EQ(platform::host::lock_file(-1, true), EBADF);
}

}  // namespace
