#pragma once
// Putting an app together and running it. Implemented by the GTK 3 +
// WebKitGTK backend.

#include <expected>
#include <memory>
#include <vector>

#include "shell/app.hpp"

namespace shell {

class Application;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Plugins are initialised in the order they are added.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Runs once when the loop is ready, after the windows of the context exist.
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  // Lets WebKitWebDriver drive the app (the process was started with
  // --automation by a test): the context's windows are created under the
  // automation session's control. Off by default.
  Builder& automation(bool allowed);
  // Managed state, found again by type through App::state().
  template <typename T>
  Builder& manage(T value) {
    state().manage(std::move(value));
    return *this;
  }

  // Initialises the toolkit and the plugins (before any window exists).
  // A plugin that calls App::exit() from initialize() ends the build there:
  // later plugins are not initialised, and run() returns the code at once
  // without a window, setup hook or run event.
  std::expected<Application, Error> build(Context context);

 private:
  ManagedState& state();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Application {
 public:
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();

  AppHandle handle() const;
  // Creates the context's windows, calls the setup hook and runs the event
  // loop on the calling (main) thread until the app exits; returns the exit
  // code. A failing window or setup hook panics with "Failed to setup app: {}".
  int run(RunEventHandler on_event);

 private:
  friend class Builder;
  struct Impl;
  explicit Application(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
