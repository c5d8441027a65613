#pragma once
// The app's compiled-in context: identity, the one window, the updater's
// settings, the permission list, the page files and the window icon.

#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace quarro_app {

inline constexpr const char* PRODUCT_NAME = "Quarro LAN";
inline constexpr const char* IDENTIFIER = "quarro-lan";
inline constexpr const char* MAIN_WINDOW = "main";

// The policy every page of the app is served with; `api_host` is the only
// server the page may connect to (https and wss).
std::string content_security_policy(std::string_view api_host);

// Assembles constants only; cannot fail.
shell::Context build_app_context();

}  // namespace quarro_app
