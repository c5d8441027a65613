#pragma once
// The running process's command line.

#include <string>
#include <vector>

namespace platform {

// GetCommandLineW split the way CommandLineToArgvW does, as UTF-8: the
// arguments the process was started with, its program first. The host reads
// /proc/self/cmdline and returns the bytes as they are; empty when it cannot.
std::vector<std::string> process_arguments();

}  // namespace platform
