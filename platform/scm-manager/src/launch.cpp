/*
 * Turns a service's UTF-16 command line into argv and an environment, then forks and execs it with
 * fixed descriptors. launch makes two seqpacket socket pairs and a close-on-exec pipe, and gives
 * the child one end of each pair. The pipe is how a failed exec is reported: a successful execve
 * closes the write end without data, and any failure before that writes the child's errno.
 */
#include "launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform::scm::manager {

using host::Fd;
namespace wire = host::wire;

std::vector<std::string> service_environment(const std::vector<std::string>& manager_env,
                                             const std::filesystem::path& root) {
  std::vector<std::string> env;
  for (const auto& entry : manager_env) {
    // Inherited manager settings and any inherited root are dropped, so the root appended below is
    // the only one.
    if (entry.starts_with("QUARRO_LAN_SCM_") || entry.starts_with("QUARRO_LAN_HOST_ROOT=")) continue;
    env.push_back(entry);
  }
  env.push_back("QUARRO_LAN_HOST_ROOT=" + root.string());
  env.push_back(fmt::format("{}={}", wire::kControlFdVariable, wire::kServiceControlFd));
  env.push_back(fmt::format("{}={}", wire::kStatusFdVariable, wire::kServiceStatusFd));
  return env;
}

std::expected<LaunchPlan, IoError> plan_launch(std::u16string_view binary_path, std::vector<std::string> env) {
  LaunchPlan plan;
  for (const auto& a : host::split_command_line(binary_path)) {
    auto utf8 = from_utf16(a);
    // Each argument must convert losslessly and contain no NUL, since execve takes C strings.
    // Either failure gives ERROR_INVALID_NAME.
    if (!utf8 || utf8->find('\0') != std::string::npos) return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
    plan.argv.push_back(std::move(*utf8));
  }
  // program is argv[0] as written. execve does no PATH search, so a bare name resolves against the
  // child's directory, "/".
  if (plan.argv.empty() || plan.argv.front().empty()) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  plan.program = plan.argv.front();
  plan.env = std::move(env);
  return plan;
}

namespace {

// A copy at or above 10, so that moving descriptors into 0..4 never
// overwrites one still to be moved.
int lift(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

}  // namespace

std::expected<Launched, IoError> launch(const LaunchPlan& plan, int output_fd) {
  std::vector<char*> argv, envp;
  // Built before fork so the child only reads memory it already has. The pointers borrow from
  // plan's strings.
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int control[2], status[2], exec_pipe[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0)
    return std::unexpected(IoError::last_errno());
  Fd control_mine(control[0]), control_theirs(control[1]);
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, status) != 0)
    return std::unexpected(IoError::last_errno());
  Fd status_mine(status[0]), status_theirs(status[1]);
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last_errno());
  Fd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Copies are lifted to 10 or above. For example, if output_fd were 3, the dup2 onto 3 for
  // control would otherwise clobber it before it had been moved to 1 and 2.
  Fd up_null(lift(null_in.get())), up_out(lift(output_fd)), up_control(lift(control_theirs.get())),
      up_status(lift(status_theirs.get()));
  if (!null_in || !up_null || !up_out || !up_control || !up_status) return std::unexpected(IoError::last_errno());

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError::last_errno());
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    bool moved = ::dup2(up_null.get(), 0) == 0 && ::dup2(up_out.get(), 1) == 1 && ::dup2(up_out.get(), 2) == 2 &&
                 ::dup2(up_control.get(), wire::kServiceControlFd) == wire::kServiceControlFd &&
                 ::dup2(up_status.get(), wire::kServiceStatusFd) == wire::kServiceStatusFd;
    if (moved) {
      (void)!::chdir("/");
      ::umask(022);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      // The manager blocks and ignores signals, and both the mask and ignored dispositions survive
      // exec, so they are reset here. The calls for SIGKILL and SIGSTOP fail and are ignored.
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Nothing else of the manager's reaches the service.
      ::close_range(wire::kServiceStatusFd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(plan.program.c_str(), argv.data(), envp.data());
    }
    // Reached only if a dup2 or the execve failed. _exit skips the atexit handlers and stdio
    // flushing inherited from the manager.
    int err = errno;
    (void)!::write(exec_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  // With the parent's copy closed, read returns end of file once the child execs or exits.
  exec_write.reset();
  int exec_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(exec_read.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  // A whole int means the exec failed, so the child is reaped before its errno is returned. A
  // short or empty read counts as a successful start.
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(IoError::from_errno(exec_errno));
  }
  return Launched{pid, std::move(control_mine), std::move(status_mine)};
}

}  // namespace platform::scm::manager
