#pragma once
// The running app on GTK 3 + WebKitGTK: the main loop, the web context that
// serves the app's assets, the windows, the bridge's checks and routing,
// events, the run events and the exit.

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "event_hub.hpp"
#include "main_loop.hpp"
#include "shell/app.hpp"

namespace shell::gtk {

class GtkWebWindow;

// What the builder collected.
struct Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  CommandHandler handler;
  std::unique_ptr<ManagedState> state;
  bool automation = false;
};

class GtkApp final : public App, public std::enable_shared_from_this<GtkApp> {
 public:
  // Initialises GTK, the runtime and the plugins. Main thread.
  static std::expected<std::shared_ptr<GtkApp>, Error> build(Context context, Parts parts);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // App
  const Context& context() const override { return context_; }
  runtime::Runtime& runtime() override { return *runtime_; }
  ManagedState& state() override { return *state_; }
  ResourceTable& resources() override { return resources_; }
  std::expected<void, Error> emit(std::string_view event, const Json& payload) override;
  std::shared_ptr<Window> get_webview_window(std::string_view label) override;
  std::expected<std::filesystem::path, Error> app_local_data_dir() const override;
  std::expected<std::filesystem::path, Error> app_log_dir() const override;
  void run_on_main_thread(std::function<void()> job) override;
  void exit(int code) override;
  void restart(const std::filesystem::path& program) override;

  // Creates the windows, calls the setup hook and runs the loop. Main thread.
  int run(RunEventHandler on_event);

  // For the windows and the built-in plugins.
  const std::shared_ptr<MainLoop>& loop() const { return loop_; }
  EventHub& events() { return events_; }
  std::shared_ptr<GtkWebWindow> window(std::string_view label);
  WebKitWebContext* web_context() const { return web_context_; }
  bool automation() const { return automation_; }
  // Main thread: one message of the page bridge, as the isolated script
  // reported it.
  void handle_message(GtkWebWindow& window, std::string_view envelope);
  // Main thread: true when the window stays open (a page listener decides).
  bool on_close_request(GtkWebWindow& window);
  void on_page_replaced(GtkWebWindow& window);
  void on_window_destroyed(GtkWebWindow& window);

 private:
  GtkApp(Context context, Parts parts);
  void create_web_context();
  // Ending signals (logout, shutdown, Ctrl-C) take the exit path of the
  // last window's close.
  void watch_signals();
  std::string browser_name() const;
  void dispatch(Invocation call);
  void request_exit(int code);
  void deliver(RunEvent event);
  void finish();
  [[noreturn]] void fail_setup(const Error& error);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

  Context context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler handler_;
  std::unique_ptr<ManagedState> state_;
  ResourceTable resources_;
  bool automation_ = false;
  std::set<std::string, std::less<>> permitted_;
  std::expected<std::filesystem::path, Error> data_dir_;

  std::shared_ptr<MainLoop> loop_;
  std::unique_ptr<runtime::Runtime> runtime_;
  EventHub events_;
  WebKitWebContext* web_context_ = nullptr;
  struct SignalWatch {
    std::weak_ptr<GtkApp> app;
    int signal;
  };
  std::vector<guint> signal_sources_;
  WebKitAutomationSession* automation_session_ = nullptr;
  bool automation_view_given_ = false;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkWebWindow>> windows_;  // in creation order

  RunEventHandler on_event_;
  std::atomic<bool> run_started_{false};
  std::mutex exit_mutex_;
  std::optional<int> early_exit_;                      // exit() before run()
  std::optional<std::filesystem::path> restart_into_;  // under exit_mutex_
  bool exiting_ = false;                               // main thread
  bool loop_running_ = false;
  int exit_code_ = 0;
};

}  // namespace shell::gtk
