// The service manager started as a daemon: what it keeps open while it serves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "base/unique_fd.hpp"
#include "platform_testing/run.hpp"
#include "platform_testing/scm_manager.hpp"

namespace {

namespace fs = std::filesystem;
using platform::testing::ScmManager;

// The process serving the manager's socket under `root`, as its peer
// credentials tell; -1 when none answers.
pid_t serving_process(const fs::path& root) {
  const base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (root / "scm" / "manager.sock").c_str());
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return -1;
  return peer.pid;
}

std::set<int> null_device_descriptors(pid_t pid) {
  std::set<int> found;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == "/dev/null") found.insert(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// A daemon reads nothing: its input is the null device, and no further
// descriptor of it stays open for the daemon's life.
TEST(ScmDaemon, KeepsNoDescriptorOfTheNullDeviceButItsInput) {
  ScmManager::Options options;
  options.start = false;
  ScmManager scm(options);
  const std::string manager = platform::testing::scm_manager_path().string();
  const std::string root = scm.root().string();
  const auto started = platform::testing::run(manager, {"--host-root", root, "--daemon"});
  ASSERT_EQ(started.status, 0u) << started.err;

  const pid_t daemon = serving_process(scm.root());
  ASSERT_GT(daemon, 0);
  // Not this process's child: its end shows on a descriptor of its own.
  const base::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0)));
  ASSERT_TRUE(ended);
  // Input, and whatever this test inherited itself and passes on.
  std::set<int> expected{0};
  for (const int fd : null_device_descriptors(::getpid()))
    if (fd > 2 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) expected.insert(fd);
  EXPECT_EQ(null_device_descriptors(daemon), expected);

  const auto stopped = platform::testing::run(manager, {"--host-root", root, "--stop"});
  EXPECT_EQ(stopped.status, 0u) << stopped.err;
  pollfd gone{ended.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&gone, 1, 30000), 1) << "the daemon did not end";
}

}  // namespace
