// The app set-up, in the order the registrations must be made: the
// single-instance guard first, so that a second start ends before anything
// else is set up.

#include <utility>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "platform/environment.hpp"
#include "quarro_app/app.hpp"
#include "runtime/task.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/single_instance.hpp"
// Integration: the headers of the log and updater plugins and of the native
// commands, under the names their components give them.
#include "commands/commands.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/updater.hpp"

namespace quarro_app {

std::expected<void, shell::Error> setup_app(const shell::AppHandle& app) {
  shell::AppHandle handle = app;
  // Integration: commands::preload_service(shell::AppHandle) -> runtime::awaitable<void>.
  runtime::spawn_detached(handle->runtime().executor(), commands::preload_service(handle));
  return {};
}

int run_app() {
  shell::Builder builder;
  // Integration: the GTK backend's switch that lets WebKitWebDriver drive the app.
  builder.automation(automation_requested(platform::process_arguments()));

  builder.plugin(shell::plugins::single_instance::init(bring_main_window_up));
  // Integration: the log plugin with its default targets (standard output and
  // "<product name>.log" in the app's log directory, 40000-byte keep-one
  // rotation), local time stamps and level info.
  builder.plugin(shell::plugins::log::init(shell::plugins::log::Settings{
      .level = base::log::LevelFilter::Info,
      .local_time = true,
  }));
  // Integration: the updater plugin with its defaults; it reads its endpoint
  // and key from the context's "updater" settings.
  builder.plugin(shell::plugins::updater::init());
  builder.setup(setup_app);
  // Integration: commands::dispatch_command matching shell::CommandHandler.
  builder.invoke_handler(commands::dispatch_command);
  // Integration: commands::new_service_control() -> commands::ServiceControl.
  builder.manage(commands::new_service_control());

  auto context = build_context_on_thread();
  auto app = builder.build(std::move(context));
  if (!app) base::panicf("error while building the application: {}", app.error().display());
  return app->run(handle_run_event);
}

}  // namespace quarro_app
