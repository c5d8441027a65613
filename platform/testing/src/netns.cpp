/*
 * Runs `ip` and other system programs without a shell to create, join and delete named network
 * namespaces and to link them with veth pairs. NetNamespace owns a namespace by name from
 * constructor to destructor. enter() and enter_thread() switch only the calling thread, which is
 * why run() spawns a thread of its own. veth_pair checks both addresses against the test range
 * before it creates anything.
 */
#include "platform_testing/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "platform/io_error.hpp"

extern char** environ;

namespace platform::testing {

namespace {

// Runs of blanks and tabs give no empty words: "  link  set\tlo" gives {"link", "set", "lo"}.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    out.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// setns on CLONE_NEWNET changes the calling thread's namespace only, not the rest of the process.
void set_namespace(int fd, const std::string& what) {
  if (::setns(fd, CLONE_NEWNET) != 0)
    throw std::runtime_error(fmt::format("cannot enter the network namespace {}: {}", what, errno_message(errno)));
}

}  // namespace

std::string system_program(const std::string& name) {
  // A name containing '/' counts as a path and is not searched; otherwise the first directory
  // where it is executable wins.
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

int run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  const std::string program = system_program(argv.front());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both outputs go to the null device; standard input is inherited.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other failure reports -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal also reports -1, so must_run treats it as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void must_run(const std::vector<std::string>& argv) {
  if (const int status = run_command(argv); status != 0)
    throw std::runtime_error(fmt::format("command failed (status {}): {}", status, joined(argv)));
}

NetNamespace::NetNamespace(std::string_view stem) {
  // The per-process counter keeps names apart inside one run: stem "qhost", pid 4242, third
  // namespace gives "qhost-4242-2".
  static std::atomic<unsigned> counter{0};
  name_ = fmt::format("{}-{}-{}", stem, ::getpid(), counter.fetch_add(1));
  // A namespace left by a killed run of the same pid goes first.
  (void)run_command({"ip", "netns", "del", name_});
  must_run({"ip", "netns", "add", name_});
  // A constructor that throws gets no destructor call, so the namespace is deleted here before the
  // exception leaves.
  try {
    ip("link set lo up");
  } catch (...) {
    (void)run_command({"ip", "netns", "del", name_});
    throw;
  }
}

// Failures are ignored, since a destructor must not throw.
NetNamespace::~NetNamespace() { (void)run_command({"ip", "netns", "del", name_}); }

void NetNamespace::ip(std::string_view args) const {
  std::vector<std::string> argv{"ip", "-n", name_};
  for (auto& w : words(args)) argv.push_back(std::move(w));
  must_run(argv);
}

std::vector<std::string> NetNamespace::exec_argv(std::vector<std::string> argv) const {
  std::vector<std::string> out{system_program("ip"), "netns", "exec", name_};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

void NetNamespace::enter_thread() const {
  // Opens the namespace file by the name `ip netns add` gave it; the descriptor is closed on
  // return because setns does not need it afterwards.
  const base::UniqueFd fd(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error(fmt::format("cannot open the network namespace {}", name_));
  set_namespace(fd.get(), name_);
}

NetNamespace::Entered NetNamespace::enter() const {
  // The thread's current namespace is opened before switching so that Entered can bring the thread
  // back.
  base::UniqueFd original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!original) throw std::runtime_error("cannot open this thread's network namespace");
  enter_thread();
  return Entered(std::move(original));
}

// setns acts on whatever thread runs the destructor, so an Entered must be dropped on the thread
// that made it; a failure to return is ignored.
NetNamespace::Entered::~Entered() {
  if (original_) (void)::setns(original_.get(), CLONE_NEWNET);
}

bool is_test_network(std::string_view cidr) {
  const std::size_t slash = cidr.find('/');
  const std::string address(cidr.substr(0, slash));
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  if ((ntohl(a.s_addr) & 0xFFFE0000u) != 0xC6120000u) return false;
  if (slash == std::string_view::npos) return true;
  unsigned prefix = 0;
  const auto bits = cidr.substr(slash + 1);
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  return ec == std::errc{} && end == bits.data() + bits.size() && prefix >= 15 && prefix <= 32;
}

void veth_pair(const NetNamespace& a, const std::string& a_dev, const std::string& a_cidr, const NetNamespace& b,
               const std::string& b_dev, const std::string& b_cidr) {
  // Both addresses are checked before any link exists, so a rejected call leaves nothing to clean
  // up.
  for (const auto* cidr : {&a_cidr, &b_cidr}) {
    if (!cidr->empty() && !is_test_network(*cidr))
      throw std::invalid_argument(fmt::format("{} is outside 198.18.0.0/15", *cidr));
  }
  // Both ends are created directly inside their namespaces from the calling thread's namespace.
  must_run({"ip", "link", "add", a_dev, "netns", a.name(), "type", "veth", "peer", "name", b_dev, "netns", b.name()});
  if (!a_cidr.empty()) a.ip(fmt::format("addr add {} dev {}", a_cidr, a_dev));
  if (!b_cidr.empty()) b.ip(fmt::format("addr add {} dev {}", b_cidr, b_dev));
  // Addresses go on before the links come up.
  a.ip("link set " + a_dev + " up");
  b.ip("link set " + b_dev + " up");
}

}  // namespace platform::testing
