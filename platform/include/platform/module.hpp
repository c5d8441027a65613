#pragma once
// The running executable.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/io_error.hpp"

namespace platform {

// GetModuleFileNameW(NULL): the full path of the running executable.
// Error: an IoError carrying the Win32 code.
std::expected<std::filesystem::path, IoError> current_executable_path();

}  // namespace platform
