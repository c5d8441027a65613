// quarro-lan-scm: the host's Service Control Manager (see
// platform/service_control_host.hpp for what it does and how it is run).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "access.hpp"
#include "base/unique_fd.hpp"
#include "host_root.hpp"
#include "launch.hpp"
#include "platform/io_error.hpp"
#include "platform/service_control_host.hpp"
#include "platform/win32_error_codes.hpp"
#include "safe_dir.hpp"
#include "scm/handles.hpp"
#include "server.hpp"
#include "services.hpp"

// The manager's own environment, copied in serve as the base of each service's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace host = platform::scm::host;
namespace mgr = platform::scm::manager;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Distinct from kExitFailure so that a lock conflict shows in the exit status alone.
constexpr int kExitAlreadyRunning = 3;

constexpr const char* kUsage =
    "Usage: quarro-lan-scm [--host-root DIR] [--daemon]\n"
    "       quarro-lan-scm [--host-root DIR] --stop\n"
    "Serves the service manager of DIR ($QUARRO_LAN_HOST_ROOT, else /var/lib/quarro-lan-host)\n"
    "until SIGTERM or --stop. --daemon returns once it serves. Must run as root.\n";

struct Options {
  fs::path root;
  bool daemon = false;
  bool stop = false;
  int ready_fd = -1;  // written to once serving (for a starter that waits)
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  // --host-root replaces this default, and the last one given wins.
  o.root = platform::state_root();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--host-root" && i + 1 < argc) {
      o.root = argv[++i];
    } else if (a == "--daemon") {
      o.daemon = true;
    } else if (a == "--stop") {
      o.stop = true;
    } else if (a == "--ready-fd" && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto r = std::from_chars(v.data(), v.data() + v.size(), o.ready_fd);
      if (r.ec != std::errc{} || r.ptr != v.data() + v.size() || o.ready_fd < 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // The root is made absolute here because serve changes to "/" before it opens the root.
  if (o.root.empty() || (o.stop && (o.daemon || o.ready_fd >= 0))) return std::nullopt;
  std::error_code ec;
  o.root = fs::absolute(o.root, ec);
  if (ec) return std::nullopt;
  return o;
}

int fail(const std::string& why, int status = kExitFailure) {
  std::fprintf(stderr, "quarro-lan-scm: %s\n", why.c_str());
  return status;
}

int stop(const Options& o) {
  auto connection = host::Connection::open(o.root);
  // Finding no manager to reach counts as already stopped, so the exit status is 0.
  if (!connection) {
    std::fprintf(stderr, "quarro-lan-scm: no service manager is running for %s\n", o.root.c_str());
    return 0;
  }
  auto answer = (*connection)->call(host::wire::Op::Shutdown, host::wire::Writer());
  if (!answer) {
    auto code = answer.error().raw_os_error().value_or(0);
    if (code == platform::ERROR_ACCESS_DENIED) return fail("only root may stop the service manager");
    // The manager ended without answering: it is gone all the same.
    if (code != platform::RPC_S_CALL_FAILED) return fail(answer.error().display());
  }
  return 0;
}

// Forks; the parent returns once the child serves (or reports the child's
// failure). The child gets the descriptor to announce that on.
std::optional<int> detach(int* ready_fd) {
  int ready[2];
  // fail yields an int, which serve returns as the exit status, just like the parent's result.
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", platform::errno_message(errno)));
  base::UniqueFd read_end(ready[0]);
  base::UniqueFd write_end(ready[1]);
  pid_t pid = ::fork();
  if (pid < 0) return fail(fmt::format("fork: {}", platform::errno_message(errno)));
  // In the child, the read end is dropped, a new session begins, and the write end passes to
  // serve. The write end is close-on-exec, so launched services never inherit it.
  if (pid == 0) {
    read_end.reset();
    ::setsid();
    *ready_fd = write_end.release();
    return std::nullopt;
  }
  write_end.reset();
  char c = 0;
  ssize_t n = 0;
  do {
    n = ::read(read_end.get(), &c, 1);
  } while (n < 0 && errno == EINTR);
  // One byte means the child now serves, and the parent exits 0. End of file means the child ended
  // first, and its exit status becomes the parent's.
  if (n == 1) return 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal maps to kExitFailure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
}

int serve(Options o) {
  // Checked before forking, so a non-root --daemon fails in the foreground.
  if (::geteuid() != 0) return fail("the service manager must run as root");
  if (o.daemon) {
    // Only the parent gets a value. The child continues below with ready_fd set.
    if (auto parent = detach(&o.ready_fd)) return *parent;
  }
  ::umask(022);
  if (::chdir("/") != 0) return fail(fmt::format("chdir: {}", platform::errno_message(errno)));
  // Stop signals are taken by the server's loop alone.
  sigset_t stop_signals;
  // Blocked before anything below runs, so any thread started later inherits this mask.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto root = mgr::Dir::open_root(o.root);
  if (!root) return fail(root.error());
  auto scm = root->folder("scm", 0755);
  if (!scm) return fail(scm.error());
  // Apps of every user open their one-shot message servers in run/ipc.
  auto run = root->folder("run", 0755);
  if (!run) return fail(run.error());
  if (auto box = run->drop_box("ipc"); !box) return fail(box.error());
  auto lock = scm->open_regular("manager.lock", O_RDWR, 0600);
  if (!lock) return fail(fmt::format("cannot open the manager's lock file: {}", platform::errno_message(lock.error())));
  // A second manager on the same root fails here with EWOULDBLOCK and exits with
  // kExitAlreadyRunning. Holding lock keeps the lock for as long as the server runs.
  if (int err = platform::host::lock_file(lock->get(), false); err != 0) {
    if (err == EWOULDBLOCK)
      return fail(fmt::format("another service manager is running for {}", o.root.string()), kExitAlreadyRunning);
    return fail(fmt::format("cannot lock the manager's lock file: {}", platform::errno_message(err)));
  }

  mgr::Settings settings;
  std::vector<std::string> own_env;
  for (char** e = environ; *e != nullptr; ++e) own_env.emplace_back(*e);
  settings.environment = mgr::service_environment(own_env, o.root);
  settings.start_timeout = host::start_timeout();
  settings.humans = mgr::read_human_uids();
  // Lives as long as the process: service watchers hold on to it.
  auto services = mgr::Services::open(*root, std::move(settings));
  if (!services) return fail(services.error());
  auto server = mgr::Server::bind(*scm, **services);
  if (!server) return fail(server.error());

  // Only a daemon redirects its standard streams: stdout and stderr append to scm/manager.log if
  // it opens, and stdin reads /dev/null. In the foreground, all three stay as inherited.
  if (o.daemon) {
    if (auto log = scm->open_regular("manager.log", O_WRONLY | O_APPEND, 0600)) {
      ::dup2(log->get(), 1);
      ::dup2(log->get(), 2);
    }
    const base::UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_fd) ::dup2(null_fd.get(), 0);
  }
  // Sent only after the server is bound, so whoever waits on this descriptor learns of it once
  // requests can be served. The descriptor closes at the end of the block.
  if (o.ready_fd >= 0) {
    const base::UniqueFd ready(o.ready_fd);
    char c = 'R';
    (void)!::write(ready.get(), &c, 1);
  }
  (*server)->run([&] { lock->reset(); });
  services->release();
  // _exit skips stdio flushing, so buffered log output is flushed here first.
  std::fflush(nullptr);
  // Detached threads may still be about; nothing is torn down under them.
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    // Any unknown or malformed argument prints the usage and exits with kExitUsage.
    return kExitUsage;
  }
  if (options->stop) return stop(*options);
  return serve(std::move(*options));
}
