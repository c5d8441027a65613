#pragma once

#include <string_view>

namespace shell::gtk {

// The log target of the GTK shell's own lines.
inline constexpr std::string_view kLogTarget = "shell";

}  // namespace shell::gtk
