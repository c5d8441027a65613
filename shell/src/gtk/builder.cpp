/*
 * Implements the public Builder and Application on the GTK backend. Builder gathers plugins, the
 * setup hook, the command handler, the automation flag and managed state into gtk::Parts, and
 * build() hands them with the Context to GtkApp::build. Application only owns the resulting shared
 * GtkApp and forwards handle() and run() to it. The gtk:: helpers reach backend specifics of a
 * shell Window by downcasting it to GtkWebWindow.
 */
#include "shell/builder.hpp"

#include "gtk_app.hpp"
#include "shell/gtk.hpp"
#include "web_window.hpp"

namespace shell {

struct Application::Impl {
  std::shared_ptr<gtk::GtkApp> app;
};

struct Builder::Impl {
  gtk::Parts parts;
  bool used = false;
};

// The managed state exists from construction, so values can be added through state() before build
// moves it into the app.
Builder::Builder() : impl_(std::make_unique<Impl>()) { impl_->parts.state = std::make_unique<ManagedState>(); }
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  impl_->parts.plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  impl_->parts.setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  impl_->parts.handler = std::move(handler);
  return *this;
}

Builder& Builder::automation(bool allowed) {
  impl_->parts.automation = allowed;
  return *this;
}

ManagedState& Builder::state() { return *impl_->parts.state; }

std::expected<Application, Error> Builder::build(Context context) {
  // used is set before building, so a builder whose build failed cannot try again: its parts have
  // already been moved away.
  if (impl_->used) return std::unexpected(Error("This builder has built its app already"));
  impl_->used = true;
  auto app = gtk::GtkApp::build(std::move(context), std::move(impl_->parts));
  if (!app) return std::unexpected(app.error());
  auto impl = std::make_unique<Application::Impl>();
  impl->app = std::move(*app);
  return Application(std::move(impl));
}

Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;

AppHandle Application::handle() const { return impl_->app; }

int Application::run(RunEventHandler on_event) { return impl_->app->run(std::move(on_event)); }

namespace gtk {

WebKitWebView* web_view(Window& window) {
  // A Window not created by this backend yields null here and in gtk_window, and an error from
  // call_javascript.
  auto* own = dynamic_cast<GtkWebWindow*>(&window);
  return own != nullptr ? own->web_view() : nullptr;
}

GtkWindow* gtk_window(Window& window) {
  auto* own = dynamic_cast<GtkWebWindow*>(&window);
  return own != nullptr ? own->gtk_window() : nullptr;
}

std::expected<Json, Error> call_javascript(Window& window, std::string body) {
  auto* own = dynamic_cast<GtkWebWindow*>(&window);
  if (own == nullptr) return std::unexpected(Error("not a window of the GTK backend"));
  return own->call_javascript(std::move(body));
}

}  // namespace gtk
}  // namespace shell
