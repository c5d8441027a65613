#pragma once
// The running app as plugins, commands and the app's own code see it, and
// the builder that puts an app together. One backend (GTK 3 + WebKitGTK)
// implements it; tests may implement App themselves.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "shell/context.hpp"
#include "shell/error.hpp"
#include "shell/invoke.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

namespace shell {

class App {
 public:
  virtual ~App() = default;

  virtual const Context& context() const = 0;
  // The async runtime that commands and the app's tasks run on.
  virtual runtime::Runtime& runtime() = 0;
  virtual ManagedState& state() = 0;
  virtual ResourceTable& resources() = 0;

  // Sends `event` with `payload` to every listener of every web view.
  virtual std::expected<void, Error> emit(std::string_view event, const Json& payload) = 0;
  // Null when no window has this label.
  virtual std::shared_ptr<Window> get_webview_window(std::string_view label) = 0;

  // The app's per-user folders: the local data folder ($XDG_DATA_HOME, else
  // ~/.local/share) followed by the identifier; and that followed by "logs".
  // Neither is created here. Fails with "unknown path" when no home is known.
  virtual std::expected<std::filesystem::path, Error> app_local_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, Error> app_log_dir() const = 0;

  // Queues `job` on the main loop.
  virtual void run_on_main_thread(std::function<void()> job) = 0;
  // Ends the event loop; the final exit event is delivered first.
  virtual void exit(int code) = 0;
  // Ends the event loop like exit(0), then starts `program` in place of this
  // process with the same arguments and environment: the running executable
  // to start afresh, or the file an update just installed.
  virtual void restart(const std::filesystem::path& program) = 0;
};

using AppHandle = std::shared_ptr<App>;

// A shell extension with one job. Its commands are "plugin:<name>|<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once, in the order plugins were added, before any window exists.
  // An error ends the build of the app.
  virtual std::expected<void, Error> initialize(const AppHandle& app) {
    (void)app;
    return {};
  }
  // Handles one permitted call; false when the plugin has no such command
  // (the shell then rejects the call). Must answer through the responder
  // exactly once when it returns true, now or later. Called on the main
  // thread: work that takes time goes to app->runtime().
  virtual bool handle(const AppHandle& app, std::string_view command, Invocation& call) = 0;
};

enum class RunEvent {
  Ready,          // the loop runs; the windows of the context exist
  ExitRequested,  // the last window closed, or exit() was called
  Exit,           // the loop is about to end: the final event
};

using SetupHook = std::function<std::expected<void, Error>(const AppHandle&)>;
// Returns false when it does not know the command; the shell then rejects
// the call with "Command {} not found". Called on the main thread, like
// Plugin::handle.
using CommandHandler = std::function<bool(const AppHandle&, Invocation&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;

}  // namespace shell
