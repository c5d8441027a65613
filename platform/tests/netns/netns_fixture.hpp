#pragma once
// Each scenario runs in a network namespace of its own (entered by the test
// thread; the programs it starts inherit it) and with a state root of its
// own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform_testing/host_root.hpp"
#include "platform_testing/netns.hpp"

namespace platform::host::testing {

inline std::string tool(const std::string& name) { return platform::testing::system_program(name); }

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
    namespace_.emplace("qhost");
    inside_.emplace(namespace_->enter());
  }
  void TearDown() override {
    inside_.reset();
    namespace_.reset();
  }

  platform::testing::TempHostRoot root_;

 private:
  std::optional<platform::testing::NetNamespace> namespace_;
  std::optional<platform::testing::NetNamespace::Entered> inside_;
};

}  // namespace platform::host::testing
