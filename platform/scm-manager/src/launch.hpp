#pragma once
// Starting a service's program: its command line split by the Windows
// rules, the environment the manager gives every service, and the process
// itself in a session of its own with the two private channels to the
// manager as descriptors 3 (control) and 4 (status).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/io_error.hpp"
#include "scm/wire.hpp"

namespace platform::scm::manager {

struct LaunchPlan {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// The manager's own environment for its services: `manager_env` less the
// manager's internal settings, with the host root and the channel numbers.
std::vector<std::string> service_environment(const std::vector<std::string>& manager_env,
                                             const std::filesystem::path& root);

std::expected<LaunchPlan, IoError> plan_launch(std::u16string_view binary_path, std::vector<std::string> env);

struct Launched {
  pid_t pid = -1;
  host::Fd control;  // the manager's ends
  host::Fd status;
};

// Forks and executes the plan with stdin on /dev/null and stdout and stderr
// on `output_fd`. Fails with the error of the exec when the program cannot
// be run.
std::expected<Launched, IoError> launch(const LaunchPlan& plan, int output_fd);

}  // namespace platform::scm::manager
