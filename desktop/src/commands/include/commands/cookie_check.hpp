#pragma once
// Whether the web view holds the API server's session cookie.

#include <memory>
#include <string>
#include <string_view>

#include "runtime/types.hpp"
#include "shell/window.hpp"

namespace commands {

inline constexpr std::string_view NOT_A_WEBVIEW_WINDOW_TEXT = "current webview is not a WebviewWindow";
inline constexpr std::string_view LOGIN_COOKIE_NAME = "id";

// True when `window`'s cookie store has a cookie named exactly "id" for
// `url`. A failed query is logged and answers false. The query waits on the
// blocking pool, not on a worker of the runtime.
runtime::awaitable<bool> check_logged_in_cookie(std::shared_ptr<shell::Window> window, std::string url);

}  // namespace commands
