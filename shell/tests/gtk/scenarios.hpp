#pragma once

#include <string>
#include <vector>

namespace shell_test {

// Runs the test app as a process of its own; see scenarios.cpp.
int run_scenario(const std::string& name, const std::vector<std::string>& args);

}  // namespace shell_test
