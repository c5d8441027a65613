#pragma once
// The process entry: the command line, its messages and exit codes, and the
// choice of the one branch that runs.

#include <expected>
#include <functional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "process_entry/command_line.hpp"

namespace quarro_main {

struct MainArgs {
  bool vpn_admin_helper = false;
  bool install_service = false;
  bool uninstall_service = false;
  bool delete_tap = false;
};

std::expected<MainArgs, process_entry::EarlyExit> parse_main_args(std::span<const std::string> args);

// What each branch does; a failing branch panics and does not return.
struct Branches {
  std::function<void()> install_service;
  std::function<void()> uninstall_service;
  std::function<void()> service_dispatcher;
  std::function<void()> delete_tap;
  std::function<int()> app;
};

// Everything `main` does after installing the panic hook, with the process
// arguments as raw bytes. Returns the exit code; `out` and `err` receive
// what goes to standard output and standard error.
int run_main(std::vector<std::string> args, const Branches& branches, std::string& out, std::string& err);

// The real branches.
Branches process_branches();

// "called `Result::unwrap()` on an `Err` value: {debug}"
[[noreturn]] void unwrap_failed(const std::string& debug_form,
                                std::source_location location = std::source_location::current());

}  // namespace quarro_main
