/*
 * Builds one GTK toplevel window holding a WebKit view, and drives it from any thread. create runs
 * build on the main thread; build sets up styling, size, a content manager with the two bridge
 * scripts and the signal handlers, then starts loading the app's page. Other members reach the
 * main thread through the shared MainLoop: act runs a change with loop_->call, cookies_for_url and
 * call_javascript block on wait for an async WebKit reply, and evaluate posts a script guarded by
 * the page counter. Queued tasks hold only a weak reference. They fail with kWindowDestroyed once
 * on_destroyed has cleared the GTK pointers.
 */
#include "web_window.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "gtk_app.hpp"
#include "log_target.hpp"
#include "rules.hpp"
#include "shell/json_depth.hpp"

namespace shell::gtk {

namespace {

constexpr const char* kWindowDestroyed = "The window has been destroyed";
// Name of the isolated script world. The "quarro" message handler and kIsolatedScript both live in
// it, so scripts in the page's main world have no handler to post to directly.
constexpr const char* kBridgeWorld = "quarro-bridge";

// The page's end of the bridge in every frame's main world: its calls are
// handed to the isolated world of the same frame as DOM events, since no
// handler exists in the main world.
constexpr const char* kPagePortScript = R"js((() => {
  const target = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const CallEvent = CustomEvent;
  const port = Object.freeze({
    postMessage(text) { dispatch.call(target, new CallEvent('quarro-bridge-call', { detail: text })); },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ quarro: port }) }),
    configurable: false, enumerable: false, writable: false,
  });
})();)js";

// In the isolated world the page's scripts cannot reach or alter: it tells
// the native side which frame and origin each call comes from.
constexpr const char* kIsolatedScript = R"js((() => {
  const native = window.webkit.messageHandlers.quarro;
  document.addEventListener('quarro-bridge-call', (event) => {
    const text = event.detail;
    native.postMessage(JSON.stringify({
      top: window === window.top,
      origin: window.origin,  // the document's own: "null" when sandboxed
      text: typeof text === 'string' ? text : null,
    }));
  });
})();)js";

template <typename T>
using Reply = MainLoop::Reply<T>;

std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Takes ownership of `error` and frees it, so callers must not touch it afterwards.
Error take_error(GError* error) {
  Error e(text_or_empty(error->message));
  g_error_free(error);
  return e;
}

// Falls back to the first monitor when the display reports no primary one. The result is null only
// when there are no monitors, and then build skips clamping and centring.
GdkMonitor* monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace

// The loop is held strongly and the app only weakly, so tasks can still be posted after the app is
// released.
GtkWebWindow::GtkWebWindow(const std::shared_ptr<GtkApp>& app, const WindowConfig& config)
    : label_(config.label), app_(app), loop_(app->loop()) {}

GtkWebWindow::~GtkWebWindow() = default;

// The object is owned by a shared_ptr before build runs, because the tasks queued later call
// weak_from_this, which needs shared ownership.
std::expected<std::shared_ptr<GtkWebWindow>, Error> GtkWebWindow::create(const std::shared_ptr<GtkApp>& app,
                                                                         const WindowConfig& config) {
  std::shared_ptr<GtkWebWindow> window(new GtkWebWindow(app, config));
  if (auto built = window->build(config); !built) return std::unexpected(built.error());
  return window;
}

std::expected<void, Error> GtkWebWindow::build(const WindowConfig& config) {
  // The lock succeeds during build, because create's caller holds a shared_ptr to the app for the
  // whole call.
  auto app = app_.lock();
  const Context& context = app->context();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_focus_on_map(window, config.focus);
  // GTK 3 keeps one theme preference for the whole screen.
  if (config.theme == Theme::Dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // Pixels are packed 8-bit RGBA, so a row is width * 4 bytes; a 32×32 icon needs 4096 bytes. The
  // pixbuf keeps its own reference to the bytes, so both local references are dropped at once.
  if (context.icon.width > 0 && context.icon.height > 0) {
    GBytes* bytes = g_bytes_new(context.icon.rgba.data(), context.icon.rgba.size());
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(context.icon.width),
                                  static_cast<int>(context.icon.height), static_cast<int>(context.icon.width * 4));
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }

  const Rgba& bg = config.background;
  GtkCssProvider* css = gtk_css_provider_new();
  // config alpha is 0–255 but CSS rgba() takes 0–1, so a = 128 becomes about 0.502.
  std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", bg.r, bg.g, bg.b, bg.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // Example: with prevent_overflow, a 2000×900 request on a 1920×1040 work area becomes 1920×900.
  // Centring then places it at area.x + 0 and area.y + 70.
  int width = static_cast<int>(std::lround(config.width));
  int height = static_cast<int>(std::lround(config.height));
  if (GdkMonitor* monitor = monitor_of(window_)) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (config.prevent_overflow) {
      width = std::min(width, area.width);
      height = std::min(height, area.height);
    }
    if (config.center) gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }
  gtk_window_set_default_size(window, width, height);

  // A page call travels from the main-world port as a 'quarro-bridge-call' DOM event. The isolated
  // listener then wraps it as {top, origin, text} and posts that to this handler. Both scripts run
  // at document start in every frame.
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(content_, "quarro", kBridgeWorld);
  g_signal_connect(content_, "script-message-received::quarro", G_CALLBACK(on_script_message), this);
  WebKitUserScript* page_port = webkit_user_script_new(kPagePortScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* isolated =
      webkit_user_script_new_for_world(kIsolatedScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, isolated);
  webkit_user_content_manager_add_script(content_, page_port);
  webkit_user_script_unref(isolated);
  webkit_user_script_unref(page_port);

  // The view is created with the app's shared web context and this window's content manager.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context(), "user-content-manager",
                                       content_, "is-controlled-by-automation",
                                       static_cast<gboolean>(app->automation()), nullptr));
  // The view holds the content manager from here on.
  g_object_unref(content_);
  // The view gets the same colour as the window's CSS, as 0–1 doubles.
  GdkRGBA background{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  // Drops are the shell's, never the page's: a dropped link or file would
  // otherwise be loaded in place of the app (or run, for a javascript: link).
  // The shell takes nothing from a drop yet, so dropping does nothing.
  gtk_drag_dest_unset(GTK_WIDGET(view_));

  // Every handler gets the raw `this` as data. on_destroyed disconnects all of them before it
  // clears the pointers.
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, app_url(config.url).c_str());
  // show() later shows only the window itself, so a hidden window's view is made visible now.
  if (config.visible) {
    gtk_widget_show_all(window_);
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
  }
  return {};
}

// Runs `action` on the main thread and returns its outcome. The weak pointer lets a queued action
// find the object freed. window_ == nullptr catches a window that is destroyed but still alive.
std::expected<void, Error> GtkWebWindow::act(std::function<void(GtkWebWindow&)> action) {
  return loop_->call<void>([weak = weak_from_this(), action = std::move(action)]() -> std::expected<void, Error> {
    auto self = weak.lock();
    if (!self || self->window_ == nullptr) return std::unexpected(Error(kWindowDestroyed));
    action(*self);
    return {};
  });
}

std::expected<void, Error> GtkWebWindow::show() {
  return act([](GtkWebWindow& w) { gtk_widget_show(w.window_); });
}

std::expected<void, Error> GtkWebWindow::hide() {
  return act([](GtkWebWindow& w) { gtk_widget_hide(w.window_); });
}

std::expected<void, Error> GtkWebWindow::unminimize() {
  return act([](GtkWebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

// Presents only a visible, non-minimised window that is not already active. In every other case
// nothing happens, and the call still succeeds.
std::expected<void, Error> GtkWebWindow::set_focus() {
  return act([](GtkWebWindow& w) {
    GtkWindow* window = GTK_WINDOW(w.window_);
    GdkWindow* native = gtk_widget_get_window(w.window_);
    bool minimised = native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (gtk_widget_get_visible(w.window_) && !minimised && !gtk_window_is_active(window))
      gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  });
}

// gtk_widget_destroy skips delete-event. close below goes through it, so on_delete and the app can
// keep the window open.
std::expected<void, Error> GtkWebWindow::destroy() {
  return act([](GtkWebWindow& w) { gtk_widget_destroy(w.window_); });
}

std::expected<void, Error> GtkWebWindow::close() {
  return act([](GtkWebWindow& w) { gtk_window_close(GTK_WINDOW(w.window_)); });
}

std::expected<void, Error> GtkWebWindow::request_user_attention(std::optional<UserAttention> kind) {
  // X11 knows one urgency hint, for both kinds.
  return act([on = kind.has_value()](GtkWebWindow& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window_), on); });
}

// wait blocks until the reply runs on the main thread, so the call is refused on that thread. The
// refusal is waived once the loop has ended.
std::expected<std::vector<Cookie>, Error> GtkWebWindow::cookies_for_url(const std::string& url) {
  if (loop_->on_main_thread() && !loop_->ended())
    return std::unexpected(Error("cookies_for_url must not be called on the main thread"));
  using Cookies = std::vector<Cookie>;
  return loop_->wait<Cookies>([weak = weak_from_this(), url](Reply<Cookies> reply) {
    auto self = weak.lock();
    if (!self || self->view_ == nullptr) return reply(std::unexpected(Error(kWindowDestroyed)));
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(self->view_));
    webkit_cookie_manager_get_cookies(
        cookies, url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes ownership of the Reply copied to the heap below, so it is freed on the error
          // path and the success path alike.
          std::unique_ptr<Reply<Cookies>> done(static_cast<Reply<Cookies>*>(data));
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error != nullptr) return (*done)(std::unexpected(take_error(error)));
          Cookies out;
          for (GList* item = list; item != nullptr; item = item->next) {
            auto* cookie = static_cast<SoupCookie*>(item->data);
            out.push_back({text_or_empty(soup_cookie_get_name(cookie)), text_or_empty(soup_cookie_get_value(cookie)),
                           text_or_empty(soup_cookie_get_domain(cookie)), text_or_empty(soup_cookie_get_path(cookie))});
          }
          // get_cookies_finish hands over both the list and each cookie, so both are freed here.
          g_list_free_full(list, [](gpointer cookie) { soup_cookie_free(static_cast<SoupCookie*>(cookie)); });
          (*done)(std::move(out));
        },
        new Reply<Cookies>(reply));
  });
}

// An undefined result becomes a null Json. Text that fails to parse, including a null string from
// jsc_value_to_json, and too-deep nesting are both reported as "The result is not JSON".
std::expected<Json, Error> GtkWebWindow::call_javascript(std::string body) {
  return loop_->wait<Json>([weak = weak_from_this(), body = std::move(body)](Reply<Json> reply) {
    auto self = weak.lock();
    if (!self || self->view_ == nullptr) return reply(std::unexpected(Error(kWindowDestroyed)));
    webkit_web_view_call_async_javascript_function(
        self->view_, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Reply<Json>> done(static_cast<Reply<Json>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error != nullptr) return (*done)(std::unexpected(take_error(error)));
          Json out;
          if (!jsc_value_is_undefined(value)) {
            char* json = jsc_value_to_json(value, 0);
            auto parsed = parse_json_bounded(text_or_empty(json));
            out = parsed.too_deep ? Json(Json::value_t::discarded) : std::move(parsed.value);
            g_free(json);
          }
          g_object_unref(value);
          if (out.is_discarded()) return (*done)(std::unexpected(Error("The result is not JSON")));
          (*done)(std::move(out));
        },
        new Reply<Json>(reply));
  });
}

// page_ is compared when the task runs, not when it is posted. A script made for page 3 that runs
// after the view has committed page 4 is therefore dropped.
void GtkWebWindow::evaluate(std::uint64_t page, std::string script) {
  loop_->post([weak = weak_from_this(), page, script = std::move(script)] {
    auto self = weak.lock();
    if (!self || self->view_ == nullptr || self->page_ != page) return;
    webkit_web_view_evaluate_javascript(self->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// Returning TRUE stops GTK's default handler, which would destroy the window. The close goes ahead
// when the app is gone or on_close_request returns false.
gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto app = self->app_.lock();
  return app && app->on_close_request(*self) ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) { static_cast<GtkWebWindow*>(data)->on_destroyed(); }

// keep holds the object alive to the end, even if on_window_destroyed drops the app's other
// references. Disconnecting first means no later signal reaches `this` through the cleared
// pointers.
void GtkWebWindow::on_destroyed() {
  auto keep = shared_from_this();
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  if (auto app = app_.lock()) app->on_window_destroyed(*this);
}

// The count rises at COMMITTED, when the new document replaces the old one. From then on evaluate
// drops answers meant for the old page.
void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkWebWindow*>(data);
  ++self->page_;
  if (auto app = self->app_.lock()) app->on_page_replaced(*self);
}

// WebKit emits "close" when the page asks to close. This destroys the whole window without going
// through delete-event.
void GtkWebWindow::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->window_ != nullptr) gtk_widget_destroy(self->window_);
}

// Only logs: the window and its view stay, showing no page.
void GtkWebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  std::string_view why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                              : "it was ended";
  base::log::error(kLogTarget, "The web page of window \"{}\" is gone: {}", self->label_, why);
}

// The window shows the app's own pages only: every other navigation, in
// any frame and however it was started, is refused before it is requested.
gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  // Returning FALSE leaves the decision to WebKit's default, which displays the response.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show would become a download.
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string target = text_or_empty(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  // The app opens no other windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && origin_of(target) == kAppOrigin) return FALSE;
  webkit_policy_decision_ignore(decision);
  // A long target (a data: URL) is cut, at a character's start.
  std::size_t shown_size = std::min<std::size_t>(target.size(), 200);
  while (shown_size < target.size() && (static_cast<unsigned char>(target[shown_size]) & 0xC0) == 0x80) --shown_size;
  std::string shown = shown_size < target.size() ? target.substr(0, shown_size) + "…" : target;
  // Keyed on the cut text, so a repeated target is logged once. At most kRefusalsLogged distinct
  // refusals are logged per window.
  if (self->first_refusal("navigation " + shown))
    base::log::warn(kLogTarget, "Refused to show {} in window \"{}\"", shown, self->label_);
  return TRUE;
}

// Only string messages are passed on. kIsolatedScript posts a JSON.stringify result, which is
// always a string.
void GtkWebWindow::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto app = self->app_.lock();
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!app || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  app->handle_message(*self, text_or_empty(text));
  g_free(text);
}

}  // namespace shell::gtk
