#pragma once
// Each scenario runs in a network namespace of its own (entered by the test
// thread with setns; the programs it starts inherit it) and with a state
// root of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "../unit/host_fixture.hpp"
#include "platform/process.hpp"

namespace platform::host::testing {

inline std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

struct RunResult {
  std::uint32_t status = 0;
  std::string out;
  std::string err;
};

inline RunResult run(const std::string& program, std::vector<std::string> args) {
  auto r = run_process({tool(program), std::move(args), Stdio::Null, Stdio::Capture, Stdio::Capture});
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error().display();
    return {1, "", ""};
  }
  return {r->exit_code, std::string(r->stdout_bytes.begin(), r->stdout_bytes.end()),
          std::string(r->stderr_bytes.begin(), r->stderr_bytes.end())};
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    name_ = "qhost" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0);
    ASSERT_EQ(run("ip", {"netns", "add", name_}).status, 0u);
    int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    entered_ = true;
    ASSERT_EQ(run("ip", {"link", "set", "lo", "up"}).status, 0u);
  }
  void TearDown() override {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
    run("ip", {"netns", "del", name_});
  }

  TempRoot root_;

 private:
  std::string name_;
  int original_ = -1;
  bool entered_ = false;
};

}  // namespace platform::host::testing
