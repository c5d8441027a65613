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
  // Managed state, found again by type through App::state().
  template <typename T>
  Builder& manage(T value) {
    state().manage(std::move(value));
    return *this;
  }

  // Initialises the toolkit and the plugins (before any window exists).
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
