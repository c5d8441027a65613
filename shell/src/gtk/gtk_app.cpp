/*
 * Runs the app on GTK and WebKitGTK. build checks the context, puts the built-in plugins ahead of
 * the caller's and initialises each one, then sets up GTK, the web context and the signal watches.
 * run creates the configured windows, calls the setup hook and spins gtk_main until request_exit
 * quits it, then finish tears everything down. Page messages enter through handle_message, which
 * checks the frame, origin and permission before dispatch routes each call to a plugin or to the
 * app's command handler. An exit() before run is kept in early_exit_ under exit_mutex_.
 */
#include "gtk_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "builtin_plugins.hpp"
#include "log_target.hpp"
#include "private_files.hpp"
#include "rules.hpp"
#include "shell/replace_process.hpp"
#include "web_window.hpp"

namespace shell::gtk {

namespace {

// Rejects an identifier that is empty, ".", ".." or contains '/', since it is passed to
// local_data_dir. Also rejects an icon whose pixel bytes are not width*height*4 (16x16 needs 1024)
// and windows whose labels are empty or repeated.
std::optional<Error> check_context(const Context& context) {
  const std::string& id = context.identifier;
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
    return Error(fmt::format("invalid app identifier \"{}\"", id));
  const Icon& icon = context.icon;
  // Widening to size_t before multiplying keeps the product from overflowing the icon's own
  // integer type.
  if (std::size_t need = std::size_t{icon.width} * icon.height * 4; need != icon.rgba.size())
    return Error(fmt::format("the {}x{} icon needs {} bytes of pixels, not {}", icon.width, icon.height, need,
                             icon.rgba.size()));
  // The views point into context.windows, which outlives this set. insert's second is false for a
  // label already seen.
  std::set<std::string_view> labels;
  for (const auto& window : context.windows) {
    if (window.label.empty()) return Error("a window has no label");
    if (!labels.insert(window.label).second) return Error(fmt::format("two windows are labelled \"{}\"", window.label));
  }
  return std::nullopt;
}

// The user data is a heap weak_ptr, so a request that arrives after the app is gone gets a 404.
// Only URIs whose origin is kAppOrigin are looked up, with the path percent-decoded first. An
// invalid escape makes g_uri_unescape_string return null, which also ends in a 404.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto app = static_cast<std::weak_ptr<GtkApp>*>(data)->lock();
  const Asset* asset = nullptr;
  if (app && origin_of(webkit_uri_scheme_request_get_uri(request)) == kAppOrigin) {
    if (char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr)) {
      asset = find_asset(app->context().assets, path);
      g_free(path);
    }
  }
  // Both possible bodies, the asset and this text, live for the whole process, which is what
  // g_bytes_new_static requires.
  static constexpr std::string_view kNotFound = "Not Found";
  std::string_view bytes = kNotFound;
  if (asset != nullptr) bytes = {reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size()};
  // The assets are compiled in, so the stream may read them in place.
  GBytes* body = g_bytes_new_static(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // The length is the byte count, for example 9 for "Not Found".
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset != nullptr) {
    std::string_view type = content_type(asset->path);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // std::string(type) makes a NUL-terminated copy, because a string_view need not end in one.
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    soup_message_headers_set_content_type(headers, std::string(type).c_str(), nullptr);
    const Context& context = app->context();
    // Only HTML responses carry the policy, with the context's script hash merged in by
    // policy_with_hash. An empty csp sends no header at all.
    if (type == "text/html" && !context.csp.empty())
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  policy_with_hash(context.csp, context.csp_script_hash).c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    soup_message_headers_set_content_type(headers, "text/plain", nullptr);
  }
  // The headers pass to the response. The response, stream and bytes references taken here are
  // released once the request is finished.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

// permitted_ and data_dir_ read context_ after it has been moved in; this works because context_
// is declared before them. data_dir_ holds an error instead of a path when local_data_dir finds no
// folder from the environment.
GtkApp::GtkApp(Context context, Parts parts)
    : context_(std::move(context)),
      plugins_(std::move(parts.plugins)),
      setup_(std::move(parts.setup)),
      handler_(std::move(parts.handler)),
      state_(std::move(parts.state)),
      automation_(parts.automation),
      permitted_(permitted_labels(context_.permissions)),
      data_dir_(local_data_dir(context_.identifier, [](const char* name) { return std::getenv(name); })),
      loop_(MainLoop::create()),
      runtime_(std::make_unique<runtime::Runtime>()) {}

// Ending the loop drops the queued jobs and wakes any thread blocked in wait before the runtime
// shuts down.
GtkApp::~GtkApp() {
  loop_->end();
  runtime_->shutdown();
  // GTK objects may be released on the main thread only; off it (the last
  // handle went away elsewhere) they are left to the process's end.
  if (!loop_->on_main_thread()) return;
  if (automation_session_ != nullptr) {
    g_signal_handlers_disconnect_by_data(automation_session_, this);
    g_object_unref(automation_session_);
  }
  // Removing each source runs its destroy notify, which deletes its SignalWatch.
  for (guint source : signal_sources_) g_source_remove(source);
  if (web_context_ != nullptr) {
    g_signal_handlers_disconnect_by_data(web_context_, this);
    g_object_unref(web_context_);
  }
}

// The app is created with new because the constructor is private, out of make_shared's reach. The
// built-ins are inserted at the front, so they initialise first, and a caller's plugin that reuses
// a built-in name is reported as a duplicate.
std::expected<std::shared_ptr<GtkApp>, Error> GtkApp::build(Context context, Parts parts) {
  if (auto bad = check_context(context)) return std::unexpected(*bad);
  // Before anything is written: the log, the web profile and the web
  // processes, which take the umask along.
  keep_new_files_private();
  std::shared_ptr<GtkApp> app(new GtkApp(std::move(context), std::move(parts)));
  auto builtins = builtin_plugins(*app);
  app->plugins_.insert(app->plugins_.begin(), std::make_move_iterator(builtins.begin()),
                       std::make_move_iterator(builtins.end()));
  std::set<std::string_view> names;
  for (const auto& plugin : app->plugins_)
    if (!names.insert(plugin->name()).second)
      return std::unexpected(Error(fmt::format("a plugin named \"{}\" is added twice", plugin->name())));
  // The plugins come before the display: a second start hands over to the
  // first one and ends without ever needing one.
  for (const auto& plugin : app->plugins_) {
    {
      // An exit() from inside a plugin's initialize lands in early_exit_, because run has not
      // started. The remaining plugins are then skipped, and run goes straight to finish.
      std::lock_guard lock(app->exit_mutex_);
      if (app->early_exit_) break;
    }
    if (auto done = plugin->initialize(app); !done) return std::unexpected(done.error());
  }
  // GTK is initialised even after an early exit; run then creates no windows and never enters
  // gtk_main.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error("Failed to initialise GTK: no display"));
  app->create_web_context();
  app->watch_signals();
  return app;
}

// Each watch holds only a weak_ptr, so a signal that arrives after the app is gone does nothing.
// GLib runs the callback on the main loop, not in a signal handler, so logging and request_exit
// may be called. The source stays installed, and a repeated signal is ignored by request_exit once
// exiting_ is set.
void GtkApp::watch_signals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    auto* watch = new SignalWatch{weak_from_this(), signal};
    signal_sources_.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<SignalWatch*>(data);
          if (auto self = w->app.lock()) {
            base::log::info(kLogTarget, "Closing the app on signal {}", sigabbrev_np(w->signal));
            self->request_exit(0);
          }
          return G_SOURCE_CONTINUE;
        },
        watch, [](gpointer data) { delete static_cast<SignalWatch*>(data); }));
  }
}

void GtkApp::create_web_context() {
  WebKitWebsiteDataManager* data = nullptr;
  std::filesystem::path store;
  if (data_dir_) {
    // Storage goes to <data>/webview, the cache to <data>/webview-cache and cookies to
    // webview/cookies.sqlite. Without a data folder, the ephemeral manager keeps them in memory.
    store = *data_dir_ / "webview";
    // Also what an earlier version, or another umask, left readable.
    make_folder_private(*data_dir_);
    std::error_code ignored;  // WebKit reports a folder it cannot use itself
    std::filesystem::create_directories(store, ignored);
    data = webkit_website_data_manager_new("base-data-directory", store.c_str(), "base-cache-directory",
                                           (*data_dir_ / "webview-cache").c_str(), nullptr);
  } else {
    base::log::warn(kLogTarget, "No home folder is known: cookies and local storage last only this run");
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  if (data_dir_)
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (store / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The web context holds its own reference to the data manager, so this one is released.
  g_object_unref(data);

  std::string scheme(kScheme);
  // The weak_ptr given as user data is freed by the destroy notify when the context lets go of the
  // scheme.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request,
                                         new std::weak_ptr<GtkApp>(weak_from_this()),
                                         [](gpointer weak) { delete static_cast<std::weak_ptr<GtkApp>*>(weak); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Registering the scheme as secure and CORS-enabled lets its pages count as secure contexts and
  // answer cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// Tells the driver the app's name and package version. Any earlier session is replaced: this app's
// handlers on it are disconnected and its reference dropped before a reference to the new one is
// kept.
void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->browser_name().c_str());
  const Version& v = self->context_.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  if (self->automation_session_ != nullptr) {
    g_signal_handlers_disconnect_by_data(self->automation_session_, self);
    g_object_unref(self->automation_session_);
  }
  self->automation_session_ = WEBKIT_AUTOMATION_SESSION(g_object_ref(session));
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* GtkApp::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The session drives the app's first window; the app opens no others for it.
  auto* self = static_cast<GtkApp*>(data);
  // Only one view is ever handed out per app; every later request gets null.
  if (self->automation_view_given_) return nullptr;
  std::lock_guard lock(self->windows_mutex_);
  // Null also when the first window has no view yet. The flag stays unset in that case, so a later
  // request can still get the view.
  if (self->windows_.empty() || self->windows_.front()->web_view() == nullptr) return nullptr;
  self->automation_view_given_ = true;
  return self->windows_.front()->web_view();
}

// What WebKitWebDriver matches the capability "browserName" against.
std::string GtkApp::browser_name() const {
  // Falls back to the identifier when the package has no product name.
  return context_.package.product_name.empty() ? context_.identifier : context_.package.product_name;
}

std::expected<void, Error> GtkApp::emit(std::string_view event, const Json& payload) {
  // The name is checked here because EventHub::emit accepts any name. A valid event goes to every
  // listener, with no label filter.
  if (!EventHub::valid_name(event)) return std::unexpected(Error(fmt::format("invalid event name \"{}\"", event)));
  events_.emit(event, payload);
  return {};
}

std::shared_ptr<GtkWebWindow> GtkApp::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::shared_ptr<Window> GtkApp::get_webview_window(std::string_view label) { return window(label); }

// Returns data_dir_ as it stands, so a missing home folder comes back as the stored error.
std::expected<std::filesystem::path, Error> GtkApp::app_local_data_dir() const { return data_dir_; }

std::expected<std::filesystem::path, Error> GtkApp::app_log_dir() const {
  // Gives the same error when there is no data folder; otherwise the path is <data>/logs.
  if (!data_dir_) return std::unexpected(data_dir_.error());
  return *data_dir_ / "logs";
}

// post's result is ignored, so a job posted after the loop has ended is dropped and the caller is
// not told.
void GtkApp::run_on_main_thread(std::function<void()> job) { loop_->post(std::move(job)); }

// Before run, only the first code is kept and nothing is posted. After run has started, the exit
// is posted so that request_exit runs on the main thread, whichever thread called exit.
void GtkApp::exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (!run_started_) {
      if (!early_exit_) early_exit_ = code;
      return;
    }
  }
  loop_->post([weak = weak_from_this(), code] {
    if (auto self = weak.lock()) self->request_exit(code);
  });
}

void GtkApp::restart(const std::filesystem::path& program) {
  {
    std::lock_guard lock(exit_mutex_);
    // finish reads this after the loop stops and replaces the process with it.
    restart_into_ = program;
  }
  exit(0);
}

int GtkApp::run(RunEventHandler on_event) {
  on_event_ = std::move(on_event);
  {
    std::lock_guard lock(exit_mutex_);
    // run_started_ is set under exit_mutex_. A racing exit() therefore either lands in early_exit_
    // before this check or is posted to the loop after it.
    run_started_ = true;
    if (early_exit_) {
      exit_code_ = *early_exit_;
      exiting_ = true;
    }
  }
  if (!exiting_) {
    for (const auto& config : context_.windows) {
      auto window = GtkWebWindow::create(shared_from_this(), config);
      // fail_setup panics and never returns, so *window below is reached only on success.
      if (!window) fail_setup(window.error());
      std::lock_guard lock(windows_mutex_);
      windows_.push_back(std::move(*window));
    }
    if (setup_)
      if (auto done = setup_(shared_from_this()); !done) fail_setup(done.error());
    // Ready is posted instead of being delivered directly, so it comes after any jobs that setup
    // posted. It is skipped if an exit has been requested by then.
    loop_->post([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && !self->exiting_) self->deliver(RunEvent::Ready);
    });
  }
  // Checked again because something during setup, such as the last window being destroyed, may
  // already have called request_exit.
  if (!exiting_) {
    // loop_running_ tells request_exit whether there is a gtk_main to quit.
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  // finish runs on every path, including an exit before run: it destroys the windows, stops the
  // runtime and performs any pending restart.
  finish();
  return exit_code_;
}

void GtkApp::fail_setup(const Error& error) { base::panic(fmt::format("Failed to setup app: {}", error.message)); }

void GtkApp::deliver(RunEvent event) {
  // Events are dropped when run was given no handler.
  if (on_event_) on_event_(shared_from_this(), event);
}

void GtkApp::request_exit(int code) {
  // exiting_ makes this run only once, so later requests from signals, window closes or exit()
  // return at once. The handler gets ExitRequested and then Exit, both before the loop is asked to
  // quit.
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  deliver(RunEvent::ExitRequested);
  deliver(RunEvent::Exit);
  if (loop_running_) gtk_main_quit();
}

void GtkApp::finish() {
  // Set so that destroying the last window below does not call request_exit again.
  exiting_ = true;
  loop_->end();
  std::vector<std::shared_ptr<GtkWebWindow>> left;
  {
    std::lock_guard lock(windows_mutex_);
    // The destroys run on a copy taken out of the lock, so windows_mutex_ is not held while
    // windows_ may change under them.
    left = windows_;
  }
  for (const auto& window : left)
    if (GtkWindow* gtk = window->gtk_window()) gtk_widget_destroy(GTK_WIDGET(gtk));
  runtime_->shutdown();
  std::optional<std::filesystem::path> program;
  {
    std::lock_guard lock(exit_mutex_);
    program = restart_into_;
  }
  // A return from replace_process is taken as failure, and its error is logged.
  if (program)
    base::log::error(kLogTarget, "Failed to restart the app: {}", shell::replace_process(*program).display());
}

bool GtkApp::on_close_request(GtkWebWindow& window) {
  // The window stays open only when its own page listens for the event. That page alone is then
  // told, with a null payload. Otherwise false lets the close go ahead.
  if (!events_.listens(window.label(), kCloseRequested)) return false;
  events_.emit(kCloseRequested, nullptr, window.label());
  return true;
}

// A new page brings its own listeners, so all of the old page's listeners are dropped.
void GtkApp::on_page_replaced(GtkWebWindow& window) { events_.forget(window.label()); }

void GtkApp::on_window_destroyed(GtkWebWindow& window) {
  events_.forget(window.label());
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    // Matched by address. When the last window goes and no exit is under way, the app exits with
    // code 0.
    std::erase_if(windows_, [&](const auto& w) { return w.get() == &window; });
    last = windows_.empty();
  }
  if (last && !exiting_) request_exit(0);
}

// Checks run in this order: a malformed envelope, a sub-frame, an origin other than kAppOrigin
// (the envelope's claim and the view's current URI must both match), a label with no permission,
// and finally a body that is not text. A refusal is logged only when first_refusal returns true
// for its key.
void GtkApp::handle_message(GtkWebWindow& window, std::string_view envelope_text) {
  const std::string& label = window.label();
  auto envelope = parse_envelope(envelope_text);
  if (!envelope) {
    base::log::warn(kLogTarget, "Dropped a malformed message from window \"{}\"", label);
    return;
  }
  auto refuse = [&](const std::string& key, std::string text) {
    if (window.first_refusal(key)) base::log::warn(kLogTarget, "{}", text);
  };
  const char* uri = webkit_web_view_get_uri(window.web_view());
  if (!envelope->top) {
    return refuse("frame " + envelope->origin,
                  fmt::format("Refused calls from a sub-frame ({}) of window \"{}\"", envelope->origin, label));
  }
  if (envelope->origin != kAppOrigin || origin_of(uri != nullptr ? uri : "") != kAppOrigin) {
    return refuse("origin " + envelope->origin,
                  fmt::format("Refused calls from {} in window \"{}\"", envelope->origin, label));
  }
  if (!permitted_.contains(label)) {
    return refuse("label", fmt::format("Refused calls from window \"{}\": it is given no command", label));
  }
  if (!envelope->text) {
    base::log::warn(kLogTarget, "Dropped a malformed call from window \"{}\": not a text", label);
    return;
  }

  auto parsed = parse_call(*envelope->text);
  // A call that fails to parse may still carry an id, and then the page is sent a rejection for
  // it. With no id there is nothing to answer, so the failure is only logged.
  std::optional<std::string> id = parsed ? std::optional(parsed->id) : parsed.error().id;
  if (!id) {
    base::log::warn(kLogTarget, "Dropped a malformed call from window \"{}\": {}", label, parsed.error().reason);
    return;
  }
  // The responder and channels capture the page number and a weak pointer. A reply that arrives
  // after the window is gone is dropped, and evaluate is given the page the call came from.
  std::uint64_t page = window.page();
  std::weak_ptr<GtkWebWindow> weak = window.shared_from_this();
  Invocation call;
  call.responder = Responder([weak, page, id = *id](bool ok, Json value) {
    if (auto w = weak.lock()) w->evaluate(page, resolve_script(id, ok, value));
  });
  if (!parsed) return call.responder.reject(fmt::format("Invalid call: {}", parsed.error().reason));
  call.command = std::move(parsed->cmd);
  call.args = std::move(parsed->args);
  call.caller = Caller{label, window.shared_from_this()};
  call.channels = [weak, page](std::int64_t channel, Json message) {
    if (auto w = weak.lock()) w->evaluate(page, channel_script(channel, message));
  };
  dispatch(std::move(call));
}

// A "plugin:" command is checked against the permissions for the caller's label, then handed to
// the plugin of that name with the rest of the command. Any other command goes to the app's
// handler. A false from either means the command is not found and rejects the call.
void GtkApp::dispatch(Invocation call) {
  auto self = shared_from_this();
  if (call.command.starts_with("plugin:")) {
    if (auto refusal = plugin_refusal(context_.permissions, call.command, call.caller.label))
      return call.responder.reject(*refusal);
    auto parsed = parse_plugin_command(call.command);
    Plugin* plugin = nullptr;
    if (parsed)
      for (const auto& p : plugins_)
        if (p->name() == parsed->plugin) plugin = p.get();
    if (plugin == nullptr)
      return call.responder.reject(fmt::format("plugin {} not found", parsed ? parsed->plugin : call.command));
    // Copied before handle, so the error text does not depend on call once handle has had it.
    std::string command(parsed->command);
    std::string full = call.command;
    if (!plugin->handle(self, command, call)) call.responder.reject(fmt::format("Command {} not found", full));
    return;
  }
  std::string name = call.command;
  if (!handler_ || !handler_(self, call)) call.responder.reject(fmt::format("Command {} not found", name));
}

}  // namespace shell::gtk
