#pragma once
// Runs a program for a test: no shell, the arguments as they are, standard
// input from the null device and both outputs captured.
//
//   auto r = platform::testing::run("ip", {"-o", "link", "show"});
//   EXPECT_EQ(r.status, 0u) << r.err;

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform_testing/netns.hpp"

namespace platform::testing {

// A path as it is, a plain name as system_program finds it.
inline std::string tool(const std::string& name) { return platform::testing::system_program(name); }

struct RunResult {
  std::uint32_t status = 0;
  std::string out;
  std::string err;
};

// A program that cannot be started fails the test and reports status 1.
inline RunResult run(const std::string& program, std::vector<std::string> args) {
  auto r = run_process({tool(program), std::move(args), Stdio::Null, Stdio::Capture, Stdio::Capture});
  if (!r) {
    ADD_FAILURE() << program << ": " << r.error().display();
    return {1, "", ""};
  }
  return {r->exit_code, std::string(r->stdout_bytes.begin(), r->stdout_bytes.end()),
          std::string(r->stderr_bytes.begin(), r->stderr_bytes.end())};
}

}  // namespace platform::testing
