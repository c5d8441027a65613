#pragma once
// The backend's rules that need no toolkit: the app's origin and asset
// serving, the page's security policy, who may call what, the texts the
// bridge evaluates in the page, and where per-user data lives.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "shell/context.hpp"
#include "shell/error.hpp"

namespace shell::gtk {

inline constexpr std::string_view kScheme = "quarro";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "quarro://app";

// "scheme://host[:port]" of an absolute URL, scheme and host in lower case;
// "null" for a URL without an authority (data:, about:blank, ...).
std::string origin_of(std::string_view url);

// The URL of an app asset path ("index.html", "/assets/a.js").
std::string app_url(std::string_view asset_path);

// The asset served for `path` ("/" is "/index.html"); null when none.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

// From the file extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);

// `policy` with `script_hash` added to its script sources: to script-src
// when present, else to a script-src made from default-src; unchanged when
// neither restricts scripts or the hash is empty.
std::string policy_with_hash(std::string_view policy, std::string_view script_hash);

struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};
// "plugin:<name>|<command>"; nullopt for any other command.
std::optional<PluginCommand> parse_plugin_command(std::string_view command);

// The labels the permission list names: only their windows may call at all.
std::set<std::string, std::less<>> permitted_labels(const std::map<std::string, std::string, std::less<>>& permissions);

// Null when `label` may call the plugin command `command`, else the
// rejection text.
std::optional<std::string> plugin_refusal(const std::map<std::string, std::string, std::less<>>& permissions,
                                          std::string_view command, std::string_view label);

// What the isolated bridge script reports for every call a frame makes.
struct Envelope {
  bool top = false;                 // made in the top frame
  std::string origin;               // the calling document's origin
  std::optional<std::string> text;  // the page's message; nullopt when it was no text
};
std::optional<Envelope> parse_envelope(std::string_view json);

struct Call {
  std::string id;
  std::string cmd;
  Json args = Json::object();
};
struct MalformedCall {
  std::string reason;
  std::optional<std::string> id;  // known: the call can still be rejected
};
std::expected<Call, MalformedCall> parse_call(std::string_view text);

// The scripts that answer a call and send on a channel (BRIDGE.md).
std::string resolve_script(std::string_view id, bool ok, const Json& value);
std::string channel_script(std::int64_t channel, const Json& message);

// The local data folder ($XDG_DATA_HOME when absolute, else
// $HOME/.local/share, else the passwd entry's home + /.local/share)
// followed by `identifier`. `env` reads a variable (null when unset).
using EnvReader = std::function<const char*(const char*)>;
std::expected<std::filesystem::path, Error> local_data_dir(std::string_view identifier, const EnvReader& env);

}  // namespace shell::gtk
