// Child processes with posix_spawn and argument vectors (never a shell).
// The stand-in programs are looked up in the stand-in folders before PATH.

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/unique_fd.hpp"
#include "platform/module.hpp"
#include "platform/win32_error_codes.hpp"
#include "process_lookup.hpp"

// The parent's environment is handed to every child unchanged.
extern char** environ;

namespace platform {

namespace detail {
// The state behind a Child: the spawned pid and whether it has been reaped, so that it is waited
// for at most once.
struct ProcessState {
  pid_t pid = -1;
  bool waited = false;
};

// Runs when a Child's state is released; a child that was never successfully waited for would
// otherwise stay a zombie.
void close_state(ProcessState* state) noexcept {
  // Closing the handle leaves the child running; reap it when it ends.
  if (!state->waited && state->pid > 0) {
    const pid_t pid = state->pid;
    try {
      // A detached thread blocks in waitpid until the child exits, retrying on EINTR. If the
      // thread cannot be started, the exception is swallowed so that it never leaves this noexcept
      // function, and the child stays unreaped.
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
    }
  }
  delete state;
}
}  // namespace detail

namespace host {

namespace {
// True only for a regular file the process may execute; directories and missing paths give false.
bool executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

bool is_standin_name(std::string_view program) {
  // Only these three plain names are looked up in standin_dirs() before PATH.
  return program == "pnputil" || program == "netsh" || program == "powershell";
}

std::vector<std::filesystem::path> standin_dirs() {
  std::vector<std::filesystem::path> dirs;
  // A set but empty variable is ignored, and the variable's folder is searched before the
  // executable's folder.
  if (const char* env = std::getenv(kStandinDirVariable); env != nullptr && *env != '\0') dirs.emplace_back(env);
  // If the executable's path cannot be read, only the variable's folder, if any, is searched.
  if (auto exe = current_executable_path()) dirs.push_back(exe->parent_path());
  return dirs;
}

std::optional<std::filesystem::path> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  // A name containing a slash, relative or absolute, is used exactly as given and never searched
  // for in any folder.
  if (program.find('/') != std::string::npos) {
    if (executable_file(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  if (is_standin_name(program)) {
    for (const auto& dir : standin_dirs()) {
      if (executable_file(dir / program)) return dir / program;
    }
  }
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to a fixed list, while an empty PATH searches nothing.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Each turn consumes one entry, and the last entry has no colon; "/a::/b" yields /a, an empty
    // entry, then /b.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;  // the current directory is never searched
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace host

namespace {

// Reading and writing end of each captured stream.
struct Pipes {
  // Index 0 is the parent's reading end and index 1 the child's writing end, in the order pipe2
  // fills them.
  base::UniqueFd out[2];
  base::UniqueFd err[2];
};

struct Spawned {
  pid_t pid;
};

std::expected<Spawned, IoError> start(const Command& command, bool capture, Pipes& pipes) {
  auto path = host::find_program(command.program);
  if (!path) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sets up one of the child's descriptors 0 to 2 and returns an errno-style code. Capture applies
  // only to stdout and stderr, and only when capture is true. Null mode, and Capture on stdin or
  // from spawn_process, become /dev/null.
  auto stdio = [&](int target, Stdio mode, base::UniqueFd* ends) -> int {
    if (mode == Stdio::Inherit) return 0;
    if (mode == Stdio::Capture && capture && target != 0) {
      int pipe_fds[2];
      // O_CLOEXEC keeps both ends out of the child; only the dup2 copy on target survives exec,
      // because dup2 does not carry the flag over.
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
      ends[0].reset(pipe_fds[0]);
      ends[1].reset(pipe_fds[1]);
      return posix_spawn_file_actions_adddup2(&actions, ends[1].get(), target);
    }
    return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  };
  int err = stdio(0, command.stdin_mode, nullptr);
  if (err == 0) err = stdio(1, command.stdout_mode, pipes.out);
  if (err == 0) err = stdio(2, command.stderr_mode, pipes.err);
  // Pipes already created stay in the caller's Pipes and are closed when it is destroyed.
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(IoError::from_errno(err));
  }

  // argv points into storage, which must outlive posix_spawn; argv[0] is the name as given, not
  // the resolved path.
  std::vector<std::string> storage;
  storage.push_back(command.program);
  for (const auto& a : command.args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The program ignores SIGPIPE; its children start with the default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  err = ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // On failure the pipe ends stay in pipes and are closed along with it.
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  // The parent keeps only the reading ends.
  pipes.out[1].reset();
  // Dropping the writing ends lets the reader see end of file once the child, and any process that
  // inherited them, closes theirs.
  pipes.err[1].reset();
  return Spawned{pid};
}

// Blocks until pid ends. A normal exit gives its exit status; a death by signal gives 128 plus the
// signal number, so SIGKILL (9) gives 137.
std::expected<std::uint32_t, IoError> wait_pid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
}

}  // namespace

std::expected<std::uint32_t, IoError> Child::wait() {
  // An empty Child and one already reaped both report an invalid handle.
  if (!state_) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  auto* s = state_.get();
  if (s->waited) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  auto r = wait_pid(s->pid);
  // waited is set only on success, so a failed wait can be retried and close_state will still reap
  // the child.
  if (r) s->waited = true;
  return r;
}

std::expected<Child, IoError> spawn_process(const Command& command) {
  Pipes pipes;
  auto spawned = start(command, false, pipes);
  if (!spawned) return std::unexpected(spawned.error());
  // capture is false here, so no pipes are made, and from this point the Child's state holds the
  // pid.
  return Child(new detail::ProcessState{spawned->pid, false});
}

std::expected<ProcessOutput, IoError> run_process(const Command& command) {
  Pipes pipes;
  auto spawned = start(command, true, pipes);
  if (!spawned) return std::unexpected(spawned.error());
  ProcessOutput output;
  std::optional<IoError> read_error;
  // Both reading ends are polled together, so a child that fills one pipe while the other goes
  // unread cannot stall.
  std::array<pollfd, 2> fds{pollfd{pipes.out[0].get(), POLLIN, 0}, pollfd{pipes.err[0].get(), POLLIN, 0}};
  std::array<std::vector<std::uint8_t>*, 2> sinks{&output.stdout_bytes, &output.stderr_bytes};
  for (;;) {
    bool open = false;
    // The loop ends once both streams have reached end of file or failed.
    for (auto& f : fds) open = open || f.fd >= 0;
    if (!open) break;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      read_error = IoError::from_errno(errno);
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // revents may hold only POLLHUP; the read then returns 0 and retires that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::uint8_t buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->insert(sinks[i]->end(), buf, buf + n);
      } else if (n == 0 || errno != EINTR) {
        if (n < 0) read_error = IoError::from_errno(errno);
        fds[i].fd = -1;
      }
    }
  }
  // The child is reaped even after a read error, before any error is returned, and a wait failure
  // takes precedence over a read error.
  auto status = wait_pid(spawned->pid);
  if (!status) return std::unexpected(status.error());
  if (read_error) return std::unexpected(*read_error);
  output.exit_code = *status;
  return output;
}

}  // namespace platform
