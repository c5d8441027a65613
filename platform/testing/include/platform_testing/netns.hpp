#pragma once
// Network namespaces for scenario tests: made by the test, removed at its
// end, joined by veth pairs with addresses from 198.18.0.0/15 only.
//
//   platform::testing::NetNamespace a("qx-a"), b("qx-b");
//   platform::testing::veth_pair(a, "va", "198.18.5.1/24", b, "vb", "198.18.5.2/24");
//   auto n = a.run([] { return ...; });       // on a thread inside a
//   auto inside = b.enter();                  // this thread, until `inside` goes
//
// Failures to set up throw std::runtime_error (the test fails with its text).

#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace platform::testing {

// Where a program of the system is: the first of /usr/sbin, /sbin, /usr/bin,
// /bin that has it, else the name itself (for $PATH).
std::string system_program(const std::string& name);

// Runs a program (found as system_program says; no shell) and
// waits for it; its output is dropped. Result: its exit status, or -1 when
// it could not run or did not exit.
int run_command(const std::vector<std::string>& argv);
// The same; throws unless it exits with 0.
void must_run(const std::vector<std::string>& argv);

class NetNamespace {
 public:
  // A new namespace named <stem>-<pid>-<n> with its loopback up.
  explicit NetNamespace(std::string_view stem);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // `ip -n <name> <args>`; the words of `args` are split at blanks. Throws
  // when it fails.
  void ip(std::string_view args) const;

  // The command line that runs `argv` inside: ip netns exec <name> ...
  std::vector<std::string> exec_argv(std::vector<std::string> argv) const;

  // Moves the calling thread in for good: threads and processes it starts
  // afterwards are born inside.
  void enter_thread() const;

  // The calling thread inside until this is dropped.
  class Entered {
   public:
    Entered(Entered&& other) noexcept = default;
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    friend class NetNamespace;
    explicit Entered(base::UniqueFd original) : original_(std::move(original)) {}
    base::UniqueFd original_;
  };
  [[nodiscard]] Entered enter() const;

  // Runs `fn` on a thread of its own inside and returns what it returns (or
  // throws what it throws).
  template <typename F>
  std::invoke_result_t<F> run(F fn) const {
    std::packaged_task<std::invoke_result_t<F>()> task([this, &fn] {
      enter_thread();
      return fn();
    });
    auto result = task.get_future();
    std::thread([&] { task(); }).join();
    return result.get();
  }

 private:
  std::string name_;
};

// A veth pair from `a` to `b`, both ends up, each with its address (a CIDR
// in 198.18.0.0/15, or empty for none yet). Throws for an address outside
// that range.
void veth_pair(const NetNamespace& a, const std::string& a_dev, const std::string& a_cidr, const NetNamespace& b,
               const std::string& b_dev, const std::string& b_cidr);

// Whether `cidr` ("198.18.5.1/24") lies inside 198.18.0.0/15.
bool is_test_network(std::string_view cidr);

}  // namespace platform::testing
