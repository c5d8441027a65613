#pragma once
// A host service manager for one test: a host root of its own (readable by
// every user, as the manager's socket must be reachable) with
// `quarro-lan-scm` serving it, started in the constructor and stopped in the
// destructor. $QUARRO_LAN_HOST_ROOT points at the root meanwhile (and is
// put back as it was afterwards).
//
//   platform::testing::ScmManager scm;       // in a fixture or a test
//   ASSERT_TRUE(scm.running()) << scm.error();
//   ... the calls of platform/service_control.hpp ...

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform_testing/host_root.hpp"

namespace platform::testing {

// The manager executable this build made, and the small service of
// platform/testing/scm_test_service.cpp.
std::filesystem::path scm_manager_path();
std::filesystem::path scm_test_service_path();

class ScmManager {
 public:
  struct Options {
    // A root to serve; empty: a new temporary one, removed afterwards.
    std::filesystem::path root;
    // NAME=value entries added to the manager's environment.
    std::vector<std::string> environment;
    bool start = true;
  };

  ScmManager() : ScmManager(Options{}) {}
  explicit ScmManager(Options options);
  ~ScmManager();
  ScmManager(const ScmManager&) = delete;
  ScmManager& operator=(const ScmManager&) = delete;

  // Starts the manager and waits until it serves; false (see error()) when
  // it ended instead.
  bool start();
  // SIGTERM and wait: the manager stops its services first.
  void stop();
  // SIGKILL and wait: the manager ends on the spot.
  void kill();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& root() const { return root_; }
  // How the last failed start ended.
  const std::string& error() const { return error_; }

 private:
  void wait_for_exit();

  std::filesystem::path root_;
  bool own_root_ = false;
  std::optional<HostRootScope> root_scope_;
  std::vector<std::string> environment_;
  pid_t pid_ = -1;
  std::string error_;
};

// A child process that runs `body` as `uid` and `gid` with no other groups;
// what `body` returns is its result.
class UserProcess {
 public:
  static UserProcess start(uid_t uid, gid_t gid, const std::function<std::string()>& body);
  UserProcess(UserProcess&& other) noexcept;
  UserProcess& operator=(UserProcess&&) = delete;
  ~UserProcess();
  // Waits for the end: the body's result, or a note of how the child failed.
  std::string wait();
  pid_t pid() const { return pid_; }

 private:
  UserProcess(pid_t pid, base::UniqueFd result_fd) : pid_(pid), result_fd_(std::move(result_fd)) {}
  pid_t pid_ = -1;
  base::UniqueFd result_fd_;
};

inline std::string run_as(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
  return UserProcess::start(uid, gid, body).wait();
}

}  // namespace platform::testing
