/*
 * Runs the service manager executable as a child of the test: the constructor prepares a
 * world-readable root and points the host-root variable at it, and start() spawns the manager and
 * blocks until it writes 'R' on a pipe, exits or times out. stop() and kill() signal it and reap
 * it, leaving pid_ at -1. UserProcess forks a child that drops to a given uid and gid, runs a
 * callback and sends its string back through a pipe; wait() collects the string and reaps the
 * child.
 */
#include "platform_testing/scm_manager.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/io_error.hpp"

extern char** environ;

namespace platform::testing {

namespace fs = std::filesystem;

namespace {

// Longer than any start of the manager takes; a start past it is a failure.
constexpr int kReadyLimitMs = 60000;

// Statuses that are neither an exit nor a signal are reported just as "ended".
std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return "ended";
}

}  // namespace

// Both paths come from build-time macros.
fs::path scm_manager_path() { return QUARRO_SCM_MANAGER_PATH; }
fs::path scm_test_service_path() { return QUARRO_SCM_TEST_SERVICE_PATH; }

// When no temporary root can be made, error_ holds the reason and nothing else happens: no
// variable is set and running() is false.
ScmManager::ScmManager(Options options) : root_(std::move(options.root)), environment_(std::move(options.environment)) {
  if (root_.empty()) {
    try {
      root_ = make_temp_directory("quarro-scm");
    } catch (const std::exception& e) {
      error_ = e.what();
      return;
    }
    own_root_ = true;
  }
  std::error_code ec;
  // Errors are ignored; a root that cannot be made shows up when the manager fails to start.
  fs::create_directories(root_, ec);
  // Other users reach the manager's socket through it.
  ::chmod(root_.c_str(), 0755);
  root_scope_.emplace(root_);
  if (options.start) start();
}

// The manager is stopped while its root still exists, then the variable is restored and only a
// root this object made is removed.
ScmManager::~ScmManager() {
  stop();
  root_scope_.reset();
  if (own_root_ && !keep_test_directories()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

bool ScmManager::start() {
  if (running()) return true;
  error_.clear();
  int ends[2];
  // The write end is inherited (no close-on-exec); the manager writes to it once serving.
  if (::pipe(ends) != 0) {
    error_ = fmt::format("pipe: {}", platform::errno_message(errno));
    return false;
  }
  base::UniqueFd ready(ends[0]);
  base::UniqueFd announce(ends[1]);
  ::fcntl(ready.get(), F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env;
  // Environment order: this process's variables, then the root, then the option entries.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("QUARRO_LAN_HOST_ROOT=" + root_.string());
  for (const auto& e : environment_) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = scm_manager_path().string();
  std::string fd_text = std::to_string(announce.get());
  std::string root_text = root_.string();
  std::vector<char*> argv{program.data(),   const_cast<char*>("--host-root"),
                          root_text.data(), const_cast<char*>("--ready-fd"),
                          fd_text.data(),   nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
  announce.reset();
  if (rc != 0) {
    error_ = fmt::format("cannot run {}: {}", program, platform::errno_message(rc));
    return false;
  }
  pollfd p{ready.get(), POLLIN, 0};
  int n = 0;
  do {
    // After an interrupted poll the full limit starts again.
    n = ::poll(&p, 1, kReadyLimitMs);
  } while (n < 0 && errno == EINTR);
  char c = 0;
  // Only a first byte of 'R' counts as serving; end-of-file or any other byte is a failed start.
  bool serving = n > 0 && ::read(ready.get(), &c, 1) == 1 && c == 'R';
  ready.reset();
  pid_ = pid;
  if (!serving) {
    // Only on a timeout is the manager killed, so the waitpid below does not block on a child that
    // is still running.
    if (n == 0) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    error_ = fmt::format("the service manager did not start: {}", n == 0 ? "timed out" : exit_text(status));
    return false;
  }
  return true;
}

void ScmManager::wait_for_exit() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Blocks until the manager exits; the return value of kill is not checked.
void ScmManager::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  wait_for_exit();
}

void ScmManager::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  wait_for_exit();
}

UserProcess UserProcess::start(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
  int out[2];
  // On failure the object holds pid -1, so wait() returns "no child process".
  if (::pipe2(out, O_CLOEXEC) != 0) return UserProcess(-1, base::UniqueFd());
  base::UniqueFd from_child(out[0]);
  base::UniqueFd to_parent(out[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    from_child.reset();
    std::string result;
    // setgroups and setresgid must come before setresuid, since once the uid is dropped the child
    // may change neither groups nor gid. When a step fails, its message is sent in place of the
    // body's result.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      result = fmt::format("cannot become uid {}: {}", uid, platform::errno_message(errno));
    else
      result = body();
    std::size_t done = 0;
    while (done < result.size()) {
      ssize_t n = ::write(to_parent.get(), result.data() + done, result.size() - done);
      // A failed write stops sending, and the parent gets whatever arrived first.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  // The parent closes its write end so that its reads see end-of-file once the child's copy
  // closes.
  to_parent.reset();
  if (pid < 0) return UserProcess(-1, base::UniqueFd());
  return UserProcess(pid, std::move(from_child));
}

// The moved-from object gets pid -1, so its destructor does not wait for the child a second time.
UserProcess::UserProcess(UserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), result_fd_(std::move(other.result_fd_)) {}

// Dropping an unwaited UserProcess blocks until the child ends.
UserProcess::~UserProcess() { (void)wait(); }

std::string UserProcess::wait() {
  if (pid_ <= 0) return "no child process";
  std::string result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(result_fd_.get(), buf, sizeof buf);
    // Reads until end-of-file, then reaps the child; a second call returns "no child process".
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buf, static_cast<std::size_t>(n));
  }
  result_fd_.reset();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child that did not exit with 0 gets a note appended: a body that returned "ok" and was then
  // killed by signal 9 gives "ok (child signal 9)".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child " + exit_text(status) + ")";
  return result;
}

}  // namespace platform::testing
