#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process_entry/panic_hook.hpp"
#include "quarro_main/main_entry.hpp"

int main(int argc, char** argv) {
  // A peer that goes away is an error value of the write, never the end of
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
  process_entry::install_panic_hook();
  std::vector<std::string> args(argv, argv + argc);
  std::string out, err;
  auto branches = quarro_main::process_branches();
  int code = quarro_main::run_main(std::move(args), branches, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(nullptr);
  // The service's session and relay threads may still run after the
  // dispatcher has returned; the process ends here without tearing down
  // what they use.
  ::_exit(code);
}
