#include "commands/cookie_check.hpp"

#include <utility>

#include "base/log.hpp"
#include "commands/service_connection.hpp"
#include "runtime/blocking.hpp"

namespace commands {

runtime::awaitable<bool> check_logged_in_cookie(std::shared_ptr<shell::Window> window, std::string url) {
  // The window posts the query to the main loop and waits for its answer.
  auto query = [window = std::move(window), url = std::move(url)] { return window->cookies_for_url(url); };
  auto cookies = co_await runtime::spawn_blocking(std::move(query));
  if (!cookies) {
    base::log::error(COMMANDS_LOG_TARGET, "Failed to get cookies for url: {}", cookies.error().display());
    co_return false;
  }
  for (const auto& cookie : *cookies)
    if (cookie.name == LOGIN_COOKIE_NAME) co_return true;
  co_return false;
}

}  // namespace commands
