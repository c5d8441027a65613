// Writes to the host state root when the disk refuses to sync: the failure
// is reported and nothing of the write stays behind, descriptors included.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>

#include "host_root.hpp"
#include "platform_testing/host_root.hpp"

namespace {

namespace fs = std::filesystem;

// From here on every fsync of this thread fails with EIO, as on a disk
// that has gone bad. Run in a child of its own.
bool make_fsync_fail() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(HostRootWrite, AFailedSyncIsReportedAndLeavesNoDescriptorOrFileBehind) {
  platform::testing::TempHostRoot root;
  const fs::path dir = root.path() / "store";
  fs::create_directories(dir);
  ASSERT_EQ(platform::host::write_file_atomic(dir / "kept", "before"), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 all well, 2 no filter, 3 a write did not fail, 4 a
    // descriptor stayed open, 5 a file stayed behind or the old one changed.
    if (!make_fsync_fail()) ::_exit(2);
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 100; ++i) {
      if (platform::host::write_file_atomic(dir / "kept", "after") != EIO) ::_exit(3);
    }
    if (open_descriptors() != before) ::_exit(4);
    auto kept = platform::host::read_file(dir / "kept");
    if (entries(dir) != 1 || !kept || *kept != "before") ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
