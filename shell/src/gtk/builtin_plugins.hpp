#pragma once
// The plugins every app has: event, window and resources. The permission
// list decides who may call them.

#include <memory>
#include <vector>

#include "shell/app.hpp"

namespace shell::gtk {

class GtkApp;

std::vector<std::unique_ptr<Plugin>> builtin_plugins(GtkApp& app);

}  // namespace shell::gtk
