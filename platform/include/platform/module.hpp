#pragma once
// The running executable.

#include <cstdint>
#include <expected>
#include <filesystem>

namespace platform {

// GetModuleFileNameW(NULL): the full path of the running executable.
// Error: the Win32 code.
std::expected<std::filesystem::path, std::int32_t> current_executable_path();

}  // namespace platform
