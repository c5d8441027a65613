#pragma once
// Starting a program in place of this process: how the app restarts, into
// the same executable or into a new version of it.

#include <filesystem>

#include "shell/error.hpp"

namespace shell {

// Flushes the log and standard output, then executes `program` in this
// process with this process's arguments (its first one, the name it was
// started by, included) and its environment as it is now. Returns only when
// that fails.
Error replace_process(const std::filesystem::path& program);

}  // namespace shell
