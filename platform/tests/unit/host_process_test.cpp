// Child processes: argument vectors without a shell, captured output, and
// the stand-in folders searched before PATH for the stand-in names only.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/process.hpp"
#include "platform/win32_error_codes.hpp"
#include "platform_testing/host_root.hpp"
#include "process_lookup.hpp"

namespace platform {
namespace {

// Copies the captured bytes into a string as they are, with no decoding.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(HostProcess, ArgumentsReachTheProgramUnchangedAndOutputIsCaptured) {
  // The arguments hold a space, quotes, $, ; and backticks; printf echoing them unchanged shows
  // each reaches the program as its own argument with nothing interpreting them.
  Command cmd{"printf", {"[%s][%s]", "a b", "'\"$HOME;`x`"}, Stdio::Null, Stdio::Capture, Stdio::Capture};
  auto out = run_process(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  EXPECT_EQ(out->exit_code, 0u);
  EXPECT_EQ(text(out->stdout_bytes), "[a b]['\"$HOME;`x`]");

  // A program that starts but fails still gives a value, with a non-zero exit code and its
  // captured stderr.
  auto failing = run_process({"ls", {"/nonexistent-quarro-path"}, Stdio::Null, Stdio::Capture, Stdio::Capture});
  ASSERT_TRUE(failing.has_value());
  EXPECT_NE(failing->exit_code, 0u);
  EXPECT_TRUE(failing->stdout_bytes.empty());
  EXPECT_FALSE(failing->stderr_bytes.empty());

  auto missing = run_process({"quarro-no-such-program", {}, Stdio::Null, Stdio::Capture, Stdio::Capture});
  ASSERT_FALSE(missing.has_value());
  // Only a program that cannot be found makes run_process itself fail, with the Windows code
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(missing.error().raw_os_error(), ERROR_FILE_NOT_FOUND);
}

// The program ignores SIGPIPE; a child must not inherit that, or a pipeline
// it runs would write on into a closed pipe.
TEST(HostProcess, ChildStartsWithSigpipeAtItsDefault) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  // SIGPIPE is ignored only around the run and the saved action is put back right after, so the
  // rest of the test program keeps its setting.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  auto out = run_process({"grep", {"^SigIgn:", "/proc/self/status"}, Stdio::Null, Stdio::Capture, Stdio::Capture});
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().display();
  const std::string line = text(out->stdout_bytes);
  ASSERT_EQ(line.rfind("SigIgn:", 0), 0u) << line;
  // SigIgn is a hex mask with bit (signal - 1) set for each ignored signal; skipping the 7
  // characters of "SigIgn:" leaves the hex digits for stoull.
  const auto ignored = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST(HostProcess, StandinFolderComesBeforePathForStandinNamesOnly) {
  platform::testing::TempHostRoot dir;
  const auto printf_path = host::find_program("printf");
  ASSERT_TRUE(printf_path.has_value());
  for (const char* name : {"netsh", "printf"}) {
    // Both copies are the same printf binary, so only the path find_program returns tells the two
    // names apart.
    std::filesystem::copy_file(*printf_path, dir.path() / name);
  }
  ::setenv(host::kStandinDirVariable, dir.path().c_str(), 1);
  EXPECT_EQ(host::find_program("netsh"), dir.path() / "netsh");
  // printf also sits in that folder, yet it is still found through PATH.
  EXPECT_EQ(host::find_program("printf"), printf_path);
  auto out = run_process({"netsh", {"stand-in"}, Stdio::Null, Stdio::Capture, Stdio::Capture});
  ::unsetenv(host::kStandinDirVariable);
  ASSERT_TRUE(out.has_value());
  // The copy run under the name netsh behaves as printf and prints its argument as the format.
  EXPECT_EQ(text(out->stdout_bytes), "stand-in");
}

TEST(HostProcess, StartedChildIsWaitedForItsStatus) {
  // spawn_process returns a handle to the running child; wait collects the status passed to exit.
  auto child = spawn_process({"sh", {"-c", "exit 3"}, Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3u);
}

}  // namespace
}  // namespace platform
