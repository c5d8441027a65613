// The app set-up, in the order the registrations must be made: the
// single-instance guard first, so that a second start ends before anything
// else is set up.

#include <memory>
#include <utility>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "commands/dispatch.hpp"
#include "commands/service_connection.hpp"
#include "commands/vpn_commands.hpp"
#include "platform/environment.hpp"
#include "quarro_app/app.hpp"
#include "runtime/task.hpp"
#include "shell/builder.hpp"
#include "shell/plugins/log.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/plugins/updater.hpp"

namespace quarro_app {

std::expected<void, shell::Error> setup_app(const shell::AppHandle& app) {
  shell::AppHandle handle = app;
  runtime::spawn_detached(handle->runtime().executor(), commands::preload_service(handle));
  return {};
}

int run_app() {
  shell::Builder builder;
  // Lets WebKitWebDriver drive the app when a test started it for that.
  builder.automation(automation_requested(platform::process_arguments()));

  builder.plugin(shell::plugins::single_instance::init(bring_main_window_up));
  // Standard output and "<product name>.log" in the app's log directory,
  // 40000-byte keep-one rotation, local time stamps, level info.
  builder.plugin(std::make_unique<shell::plugins::LogPlugin>(shell::plugins::LogSettings{
      .local_time = true,
      .level = base::log::LevelFilter::Info,
  }));
  // Endpoint and key come from the context's "updater" settings.
  builder.plugin(std::make_unique<shell::plugins::UpdaterPlugin>());
  builder.setup(setup_app);
  builder.invoke_handler(commands::dispatch_command);
  builder.manage(commands::new_service_control());

  auto context = build_context_on_thread();
  auto app = builder.build(std::move(context));
  if (!app) base::panicf("error while building the application: {}", app.error().display());
  return app->run(handle_run_event);
}

}  // namespace quarro_app
