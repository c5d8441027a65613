#pragma once
// Network namespaces for scenario tests: made by the test, removed at its
// end, addresses only from 198.18.0.0/15.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace netns_test {

// Runs a command line built by the test itself (never from outside input).
inline int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline void must(const std::string& command) {
  if (sh(command) != 0) throw std::runtime_error("command failed: " + command);
}

class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {
    sh("ip netns del " + name_);
    must("ip netns add " + name_);
    must("ip -n " + name_ + " link set lo up");
  }
  ~Namespace() { sh("ip netns del " + name_); }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }
  // "ip -n <name> ..." in this namespace.
  void ip(const std::string& args) const { must("ip -n " + name_ + " " + args); }

 private:
  std::string name_;
};

// Moves the calling thread into the namespace; threads it starts afterwards
// are born there too.
inline void enter(const Namespace& ns) {
  const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open namespace " + ns.name());
  const int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot enter namespace " + ns.name());
}

// A veth pair between two namespaces, each end with an address.
inline void link_pair(const Namespace& a, const std::string& a_dev, const std::string& a_cidr, const Namespace& b,
                      const std::string& b_dev, const std::string& b_cidr) {
  must(fmt::format("ip link add {} netns {} type veth peer name {} netns {}", a_dev, a.name(), b_dev, b.name()));
  if (!a_cidr.empty()) a.ip(fmt::format("addr add {} dev {}", a_cidr, a_dev));
  if (!b_cidr.empty()) b.ip(fmt::format("addr add {} dev {}", b_cidr, b_dev));
  a.ip("link set " + a_dev + " up");
  b.ip("link set " + b_dev + " up");
}

inline std::string unique(const std::string& stem) { return fmt::format("{}-{}", stem, ::getpid()); }

}  // namespace netns_test
