/*
 * Toolkit-free helpers for the GTK backend. They work out a URL's origin, look up bundled assets
 * and their content types, and add a script hash to a content security policy. They also check
 * plugin commands against a per-window permission map, parse the JSON the bridge sends, build the
 * scripts that answer it, and find the per-user data folder. None keeps state: each derives a new
 * value from its inputs.
 */
#include "rules.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/json_depth.hpp"

namespace shell::gtk {

namespace {

// Goes through unsigned char because std::tolower on a negative char value is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string origin_of(std::string_view url) {
  auto colon = url.find(':');
  // "://" must follow the scheme at once, so "data:x" and "about:blank" give "null", as does a URL
  // with an empty scheme.
  if (colon == std::string_view::npos || colon == 0 || url.substr(colon, 3) != "://") return "null";
  std::string_view scheme = url.substr(0, colon);
  bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0 && std::ranges::all_of(scheme, [](char c) {
                 return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
               });
  if (!valid) return "null";
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "null";
  return fmt::format("{}://{}", lower(scheme), lower(authority));
}

std::string app_url(std::string_view asset_path) {
  while (!asset_path.empty() && asset_path.front() == '/') asset_path.remove_prefix(1);
  return fmt::format("{}/{}", kAppOrigin, asset_path);
}

// The match is exact and case-sensitive, and the search is linear. The pointer points into the
// caller's storage behind `assets`.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::ranges::find_if(assets, [&](const Asset& a) { return a.path == path; });
  return it == assets.end() ? nullptr : &*it;
}

std::string_view content_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"html", "text/html"},  {"htm", "text/html"},         {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},    {"json", "application/json"}, {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},   {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"}, {"ico", "image/x-icon"},      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},    {"otf", "font/otf"},          {"wasm", "application/wasm"}, {"txt", "text/plain"},
  }};
  // Only the last path segment is read, so a dot in a folder name ("/a.b/c") gives no extension.
  // The text after the last dot is compared in lower case, so "LOGO.PNG" is image/png.
  auto name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = lower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

// Splits the policy on ';' into trimmed directives, each keyed by its first word in lower case,
// and rebuilds it joined with "; ". For "default-src 'self'; img-src *" and hash H, the result is
// "default-src 'self'; img-src *; script-src 'self' H". For "Script-Src 'self'", the result is
// "Script-Src 'self' H". Empty pieces from doubled or trailing ';' are dropped from a rebuilt
// policy.
std::string policy_with_hash(std::string_view policy, std::string_view script_hash) {
  if (script_hash.empty()) return std::string(policy);
  struct Directive {
    std::string name;  // lower case
    std::string text;  // as written
  };
  std::vector<Directive> directives;
  // start may equal size() so that the piece after the last ';' is still read. start = end + 1
  // then passes size() and ends the loop.
  for (std::size_t start = 0; start <= policy.size();) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto text = trim(policy.substr(start, end - start));
    if (!text.empty()) directives.push_back({lower(text.substr(0, text.find_first_of(" \t"))), std::string(text)});
    start = end + 1;
  }
  auto named = [&](std::string_view name) {
    return std::ranges::find_if(directives, [&](const Directive& d) { return d.name == name; });
  };
  if (auto script = named("script-src"); script != directives.end()) {
    script->text += fmt::format(" {}", script_hash);
  } else if (auto fallback = named("default-src"); fallback != directives.end()) {
    std::string_view sources = trim(std::string_view(fallback->text).substr(fallback->name.size()));
    directives.push_back({"script-src", fmt::format("script-src {} {}", sources, script_hash)});
  } else {
    // With neither directive present, the policy comes back exactly as given, not rebuilt.
    return std::string(policy);
  }
  std::string out;
  for (const auto& d : directives) out += out.empty() ? d.text : fmt::format("; {}", d.text);
  return out;
}

// The views point into `command`, which must outlive the result. "plugin:fs|read" gives "fs" and
// "read". Only the first '|' splits, so "plugin:a|b|c" gives command "b|c". A missing '|' or an
// empty name or command gives nullopt.
std::optional<PluginCommand> parse_plugin_command(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  auto rest = command.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::set<std::string, std::less<>> permitted_labels(
    const std::map<std::string, std::string, std::less<>>& permissions) {
  std::set<std::string, std::less<>> labels;
  for (const auto& [command, label] : permissions) labels.insert(label);
  return labels;
}

// Allowed only when the map has exactly `command` and maps it to exactly `label`. A command
// therefore names one window that may call it.
std::optional<std::string> plugin_refusal(const std::map<std::string, std::string, std::less<>>& permissions,
                                          std::string_view command, std::string_view label) {
  auto it = permissions.find(command);
  if (it != permissions.end() && it->second == label) return std::nullopt;
  return fmt::format("{} not allowed on window \"{}\"", command, label);
}

// All three keys must be present. A null text leaves e.text as nullopt, so a non-string page
// message still yields an envelope.
std::optional<Envelope> parse_envelope(std::string_view json) {
  auto [value, too_deep] = parse_json_bounded(json);
  if (too_deep || value.is_discarded() || !value.is_object()) return std::nullopt;
  auto top = value.find("top");
  auto origin = value.find("origin");
  auto text = value.find("text");
  if (top == value.end() || !top->is_boolean() || origin == value.end() || !origin->is_string() ||
      text == value.end() || !(text->is_string() || text->is_null()))
    return std::nullopt;
  Envelope e;
  e.top = top->get<bool>();
  e.origin = origin->get<std::string>();
  if (text->is_string()) e.text = text->get<std::string>();
  return e;
}

// The order keeps the id whenever it can. Bad JSON, a non-object, or no non-empty string id give a
// rejection without an id. Every later failure carries the id, so the caller can still answer that
// call. Too-deep nesting is reported only once id and cmd are read. A missing or null args keeps
// the empty-object default.
std::expected<Call, MalformedCall> parse_call(std::string_view text) {
  auto [value, too_deep] = parse_json_bounded(text);
  if (value.is_discarded()) return std::unexpected(MalformedCall{"not JSON", std::nullopt});
  if (!value.is_object()) return std::unexpected(MalformedCall{"not a JSON object", std::nullopt});
  auto id = value.find("id");
  if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return std::unexpected(MalformedCall{"no id", std::nullopt});
  Call call;
  call.id = id->get<std::string>();
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return std::unexpected(MalformedCall{"no command name", call.id});
  call.cmd = cmd->get<std::string>();
  if (too_deep) return std::unexpected(MalformedCall{too_deep_text(), call.id});
  if (auto args = value.find("args"); args != value.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(MalformedCall{"args is not an object", call.id});
    call.args = std::move(*args);
  }
  return call;
}

namespace {
std::string js_literal(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }
}  // namespace

// The id is encoded as a JSON string literal, so quotes in it stay inside the string. The && guard
// makes the script do nothing in a page without window.__quarro.
std::string resolve_script(std::string_view id, bool ok, const Json& value) {
  return fmt::format("window.__quarro&&window.__quarro.resolve({},{},{})", js_literal(Json(id)), ok ? "true" : "false",
                     js_literal(value));
}

std::string channel_script(std::int64_t channel, const Json& message) {
  return fmt::format("window.__quarro&&window.__quarro.channel({},{})", channel, js_literal(message));
}

// Only absolute values count: a relative XDG_DATA_HOME or HOME is skipped, not resolved. The
// passwd lookup uses a fixed 16384-byte buffer. An entry that does not fit, or has no absolute
// home, gives "unknown path". Example: with XDG_DATA_HOME unset, HOME=/home/u and identifier
// "org.x", the result is /home/u/.local/share/org.x.
std::expected<std::filesystem::path, Error> local_data_dir(std::string_view identifier, const EnvReader& env) {
  std::filesystem::path base;
  if (const char* xdg = env("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home;
    if (const char* h = env("HOME"); h != nullptr && h[0] == '/') {
      home = h;
    } else {
      std::vector<char> buffer(16384);
      passwd entry{};
      passwd* found = nullptr;
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr && found->pw_dir[0] == '/')
        home = found->pw_dir;
    }
    if (home.empty()) return std::unexpected(Error("unknown path"));
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / identifier;
}

}  // namespace shell::gtk
