#pragma once
// The desktop app on the web-view shell: its set-up, the hand-over target of
// the single-instance guard and the event-loop callback.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"
#include "shell/app.hpp"

namespace quarro_app {

inline constexpr std::string_view LOG_TARGET = "quarro_lan_client";
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// "Main window not found"
shell::Error make_window_not_found_error();

// Unminimises, shows and focuses the window "main", stopping at the first
// failure, which is logged. The other start's arguments are not used.
void bring_main_window_up(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

// At the loop's final exit event, asks for the admin service's stop without
// waiting for it; a failure is logged and the exit goes on.
void handle_run_event(const shell::AppHandle& app, shell::RunEvent event);

// Runs `job` on a new thread named `name` (at most 15 characters) with a
// stack of `stack_size` bytes, and waits for it to end.
std::expected<void, platform::IoError> run_on_new_thread(const char* name, std::size_t stack_size,
                                                         std::function<void()> job);

// build_app_context on a thread of its own with a large stack; panics when
// that thread cannot be made.
shell::Context build_context_on_thread(std::size_t stack_size = CONTEXT_THREAD_STACK);

// WebKitWebDriver starts the app with this switch and puts the address it
// drives the app through in WEBKIT_INSPECTOR_SERVER. The switch counts only
// with that address present; otherwise it is an unrecognised argument.
inline constexpr std::string_view AUTOMATION_SWITCH = "--automation";
bool automation_requested(std::span<const std::string> args);
// `args` without the switch when it counts (the program name is kept).
std::vector<std::string> without_automation_switch(std::vector<std::string> args);

// The setup hook: starts the admin service's preload as a detached task.
std::expected<void, shell::Error> setup_app(const shell::AppHandle& app);

// The app branch of the executable: set-up, build, event loop. Returns the
// exit code when the loop ends.
int run_app();

}  // namespace quarro_app
