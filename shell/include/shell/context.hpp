#pragma once
// What the shell needs to know about one app, compiled into the executable:
// identity, windows, plugin settings, the page files and the permission list.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::json;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;  // pre-release part without the '-', empty when none

  // "1.2.3" or "1.2.3-beta.1" (build metadata after '+' is ignored); false on
  // anything else.
  static bool parse(std::string_view text, Version& out);
  std::string to_string() const;
  // Semantic-version precedence.
  friend int compare(const Version& a, const Version& b);
};

enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

struct WindowConfig {
  std::string label;
  std::string url;  // an app asset path, e.g. "index.html"
  std::string title;
  double width = 800;  // logical pixels, the inner size
  double height = 600;
  bool center = false;
  bool prevent_overflow = false;  // limit to the monitor's work area
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  // Drops onto the window are the shell's: the page never loads what is
  // dropped. (The shell hands nothing of a drop to the app yet.)
  bool drag_drop = true;
  Theme theme = Theme::Light;
  Rgba background{0xFF, 0xFF, 0xFF, 0xFF};
};

// One page file, embedded in the executable.
struct Asset {
  std::string_view path;  // URL path, "/index.html"
  std::span<const std::uint8_t> bytes;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

struct PackageInfo {
  std::string product_name;
  Version version;
  std::string crate_name;  // the package name of the sources
};

struct Context {
  PackageInfo package;
  std::string identifier;  // e.g. "org.example.app"; names per-user folders
  std::vector<WindowConfig> windows;
  Json plugins = Json::object();  // per-plugin settings, keyed by plugin name
  // "plugin:<name>|<command>" -> the label of the window allowed to call it.
  std::map<std::string, std::string, std::less<>> permissions;
  std::span<const Asset> assets;
  // The content-security policy the app's pages are served with; empty when
  // none is in force. csp_script_hash is added to its script sources.
  std::string csp;
  std::string csp_script_hash;  // "'sha256-…'"
  Icon icon;
};

}  // namespace shell
