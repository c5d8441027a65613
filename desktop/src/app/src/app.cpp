/*
 * Implements the app callbacks and helpers declared in app.hpp. The single-instance hand-over
 * raises the main window, and the exit hook asks the service to stop. A job can be run on a
 * pthread with a chosen stack size, and the caller blocks until it ends. The context is built on
 * such a thread. The automation helpers share switch_range, which limits both the search and the
 * removal to the arguments between the program name and the first "--". Both helpers only act when
 * WEBKIT_INSPECTOR_SERVER is non-empty.
 */
#include "quarro_app/app.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "quarro_app/app_context.hpp"
#include "windows_vpn_service/service_control.hpp"

namespace quarro_app {

shell::Error make_window_not_found_error() { return shell::Error("Main window not found"); }

void bring_main_window_up(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  (void)args, (void)cwd;
  // The lambda chains the three steps so that the first failing call's error is returned and the
  // later steps are skipped; a missing window gives the make_window_not_found_error error.
  auto raise = [&]() -> std::expected<void, shell::Error> {
    auto window = app->get_webview_window(MAIN_WINDOW);
    if (!window) return std::unexpected(make_window_not_found_error());
    if (auto r = window->unminimize(); !r) return r;
    if (auto r = window->show(); !r) return r;
    return window->set_focus();
  };
  if (auto r = raise(); !r) base::log::error(LOG_TARGET, "Failed to bring main window up: {}", r.error().display());
}

void handle_run_event(const shell::AppHandle& app, shell::RunEvent event) {
  (void)app;
  // Every event other than Exit returns here, so the stop is asked for only at that event.
  if (event != shell::RunEvent::Exit) return;
  if (auto r = windows_vpn_service::stop_service_by_name(false); !r) {
    base::log::error(LOG_TARGET, "Failed to stop VPN service: {}", r.error().display());
  }
}

std::expected<void, platform::IoError> run_on_new_thread(const char* name, std::size_t stack_size,
                                                         std::function<void()> job) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return std::unexpected(platform::IoError::from_errno(err));
  int err = pthread_attr_setstacksize(&attr, stack_size);
  struct Start {
    const char* name;
    std::function<void()> job;
  };
  // The start data lives on the heap and is released only when this function returns, after
  // pthread_join, so the pointer the new thread reads stays valid for the whole job.
  auto start = std::make_unique<Start>(Start{name, std::move(job)});
  pthread_t thread{};
  if (err == 0) {
    err = pthread_create(
        &thread, &attr,
        [](void* raw) -> void* {
          auto* s = static_cast<Start*>(raw);
          pthread_setname_np(pthread_self(), s->name);
          s->job();
          return nullptr;
        },
        start.get());
  }
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(platform::IoError::from_errno(err));
  // Joining before returning also keeps anything `job` captured by reference alive while it runs,
  // such as the local optional that build_context_on_thread fills.
  pthread_join(thread, nullptr);
  return {};
}

shell::Context build_context_on_thread(std::size_t stack_size) {
  std::optional<shell::Context> context;
  auto r = run_on_new_thread("generated ctx", stack_size, [&] { context = build_app_context(); });
  if (!r) base::panicf("unable to create thread with 8MiB stack: {}", r.error().display());
  return std::move(*context);
}

namespace {

// Where the switches end: the program name and a "--" are never switches.
template <typename It>
std::pair<It, It> switch_range(It begin, It end) {
  if (begin == end) return {end, end};
  // For {"quarro", "--automation", "--", "--automation"} the range covers only the second element,
  // so the switch after "--" is neither found nor removed; an empty list gives an empty range at
  // `end`.
  return {begin + 1, std::find(begin + 1, end, "--")};
}

}  // namespace

bool automation_requested(std::span<const std::string> args) {
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  if (server == nullptr || *server == '\0') return false;
  auto [first, last] = switch_range(args.begin(), args.end());
  return std::find(first, last, AUTOMATION_SWITCH) != last;
}

std::vector<std::string> without_automation_switch(std::vector<std::string> args) {
  if (!automation_requested(args)) return args;
  auto [first, last] = switch_range(args.begin(), args.end());
  // remove moves the kept arguments of the range forward, and erase drops only the leftover slots
  // up to `last`, so "--" and everything after it keep their order.
  args.erase(std::remove(first, last, AUTOMATION_SWITCH), last);
  return args;
}

}  // namespace quarro_app
