#pragma once
// How this program's process starter finds a program given by plain name:
// the stand-ins for pnputil, netsh and powershell are taken from the folder
// named by $QUARRO_LAN_STANDIN_DIR, then from the running executable's
// folder, before PATH. PATH itself is never changed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::host {

inline constexpr const char* kStandinDirVariable = "QUARRO_LAN_STANDIN_DIR";

bool is_standin_name(std::string_view program);
std::vector<std::filesystem::path> standin_dirs();
std::optional<std::filesystem::path> find_program(const std::string& program);

}  // namespace platform::host
