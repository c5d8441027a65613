#pragma once
// One window with its web view. Its GTK objects are touched on the main
// thread only; the Window members post there and wait when called elsewhere.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "main_loop.hpp"
#include "shell/context.hpp"
#include "shell/window.hpp"

namespace shell::gtk {

class GtkApp;

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  // Main thread; the page starts loading at once.
  static std::expected<std::shared_ptr<GtkWebWindow>, Error> create(const std::shared_ptr<GtkApp>& app,
                                                                    const WindowConfig& config);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  const std::string& label() const override { return label_; }
  std::expected<void, Error> show() override;
  std::expected<void, Error> hide() override;
  std::expected<void, Error> unminimize() override;
  std::expected<void, Error> set_focus() override;
  std::expected<void, Error> destroy() override;
  std::expected<void, Error> request_user_attention(std::optional<UserAttention> kind) override;
  std::expected<std::vector<Cookie>, Error> cookies_for_url(const std::string& url) override;

  // Asks the window to close as its close button does.
  std::expected<void, Error> close();
  // Runs `body` as an async function in the top frame's main world and
  // waits for its JSON result. Not on the main thread.
  std::expected<Json, Error> call_javascript(std::string body);

  // Main thread. Null once the window is destroyed.
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }
  // Counts the documents the top frame has shown; answers go only to the
  // document that made the call.
  std::uint64_t page() const { return page_; }
  // Evaluates `script` in the top frame when it still shows document `page`.
  // Any thread; in the order of the calls.
  void evaluate(std::uint64_t page, std::string script);
  // True the first time `key` is refused in this web view. A page that
  // keeps making new refusals is logged for the first few hundred only.
  bool first_refusal(const std::string& key) {
    return refused_.size() < kRefusalsLogged && refused_.insert(key).second;
  }

 private:
  GtkWebWindow(const std::shared_ptr<GtkApp>& app, const WindowConfig& config);
  std::expected<void, Error> build(const WindowConfig& config);
  std::expected<void, Error> act(std::function<void(GtkWebWindow&)> action);
  void on_destroyed();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  const std::string label_;
  std::weak_ptr<GtkApp> app_;
  std::shared_ptr<MainLoop> loop_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned
  std::uint64_t page_ = 0;
  static constexpr std::size_t kRefusalsLogged = 256;
  std::set<std::string> refused_;
};

}  // namespace shell::gtk
