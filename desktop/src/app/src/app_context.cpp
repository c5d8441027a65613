#include "quarro_app/app_context.hpp"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "embedded_assets.hpp"
#include "quarro_app/build_settings.hpp"

namespace quarro_app {

namespace {

// The plugin commands the page may call; the native commands are not listed.
constexpr std::array<std::string_view, 9> kPermittedCommands{
    "plugin:event|listen",    "plugin:event|unlisten", "plugin:log|log",
    "plugin:resources|close", "plugin:updater|check",  "plugin:updater|download_and_install",
    "plugin:window|destroy",  "plugin:window|hide",    "plugin:window|request_user_attention",
};

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = MAIN_WINDOW;
  w.url = "index.html";
  w.title = PRODUCT_NAME;
  w.width = 1000;
  w.height = 600;
  w.center = true;
  w.prevent_overflow = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.decorations = true;
  w.visible = true;
  w.focus = true;
  w.drag_drop = true;
  w.theme = shell::Theme::Dark;
  w.background = shell::Rgba{0x17, 0x17, 0x17, 0xFF};
  return w;
}

}  // namespace

std::string content_security_policy(std::string_view api_host) {
  // Scripts of the app only (the shell adds the page script's hash), no
  // eval, no inline script; connections to the API server alone; nothing
  // embedded; no base or form target. Styles may be inline: the UI toolkit
  // writes style attributes.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self' data:; connect-src 'self' https://{0} wss://{0}; object-src 'none'; frame-src 'none'; "
      "child-src 'none'; worker-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'",
      api_host);
}

shell::Context build_app_context() {
  shell::Context context;
  context.package.product_name = PRODUCT_NAME;
  (void)shell::Version::parse("0.1.0", context.package.version);
  context.package.crate_name = "quarro-lan-client";
  context.identifier = IDENTIFIER;
  context.windows.push_back(main_window());

  shell::Json updater = shell::Json::object();
  updater["endpoints"] = shell::Json::array({std::string(build_settings::UPDATER_ENDPOINT)});
  updater["pubkey"] = std::string(build_settings::UPDATER_PUBKEY);
  context.plugins["updater"] = std::move(updater);

  for (auto command : kPermittedCommands) context.permissions.emplace(command, MAIN_WINDOW);

  context.assets = embedded::assets();
  context.csp = content_security_policy(build_settings::API_HOST);
  context.csp_script_hash = embedded::csp_script_hash();
  context.icon = embedded::icon();
  return context;
}

}  // namespace quarro_app
