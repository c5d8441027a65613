/*
 * Tests the pure helpers under the GTK shell without a window: origins and app URLs, asset lookup
 * and content types, adding a script hash to a content policy, per-window plugin permissions,
 * parsing of bridge envelopes and calls, answer scripts, the local data directory and the event
 * hub. Most tests are tables pairing an input with its exact expected output, and each failure is
 * streamed with its input so the failing row is named.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "event_hub.hpp"
#include "rules.hpp"

namespace {

using shell::Json;
using namespace shell::gtk;

// The table expects scheme and host lowercased, path, query and fragment dropped, anything before
// '@' not taken as the host, a dotted host kept whole, a port kept, and "null" for data:, about:
// and empty input.
TEST(GtkOrigin, OfUrls) {
  struct Case {
    const char* url;
    const char* origin;
  };
  for (auto [url, origin] : std::vector<Case>{
           {"quarro://app/index.html", "quarro://app"},
           {"QUARRO://App/x?y#z", "quarro://app"},
           {"quarro://app", "quarro://app"},
           {"quarro://app@evil/index.html", "quarro://evil"},
           {"quarro://app.evil/index.html", "quarro://app.evil"},
           {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
           {"data:text/html,<p>quarro://app</p>", "null"},
           {"about:blank", "null"},
           {"", "null"},
       })
    EXPECT_EQ(origin_of(url), origin) << url;
  // app_url accepts a path with or without a leading slash and yields a single slash after the
  // host.
  EXPECT_EQ(app_url("index.html"), "quarro://app/index.html");
  EXPECT_EQ(app_url("/assets/a.js"), "quarro://app/assets/a.js");
}

TEST(GtkAssets, LookupAndContentType) {
  static const std::uint8_t kHtml[] = {'<', 'p', '>'};
  // The second asset has an empty body; lookup must still find it.
  const shell::Asset assets[] = {{"/index.html", kHtml}, {"/assets/app.js", {}}};
  // "/" resolves to the index page, lookup is case-sensitive, and a path containing ".." is not
  // found.
  EXPECT_EQ(find_asset(assets, "/"), &assets[0]);
  EXPECT_EQ(find_asset(assets, "/index.html"), &assets[0]);
  EXPECT_EQ(find_asset(assets, "/assets/app.js"), &assets[1]);
  EXPECT_EQ(find_asset(assets, "/assets/App.js"), nullptr);
  EXPECT_EQ(find_asset(assets, "/../index.html"), nullptr);

  // The type comes from the extension of the last path segment, matched without case ("/a.JSON");
  // no extension or an unknown one gives application/octet-stream, and "/dir.js/noext" shows a dot
  // in an earlier segment is ignored.
  for (auto [path, type] : std::vector<std::pair<const char*, const char*>>{
           {"/index.html", "text/html"},
           {"/assets/index-CcDr8Vx-.js", "text/javascript"},
           {"/assets/index-CRxttGGe.css", "text/css"},
           {"/a.JSON", "application/json"},
           {"/icon.svg", "image/svg+xml"},
           {"/f.woff2", "font/woff2"},
           {"/noext", "application/octet-stream"},
           {"/dir.js/noext", "application/octet-stream"},
           {"/x.unknown", "application/octet-stream"},
       })
    EXPECT_EQ(content_type(path), type) << path;
}

// The hash joins an existing script-src, whose name is matched without case, and spacing around
// ';' is normalized; with no script-src, a script-src copied from default-src is appended with the
// hash; with neither, or an empty policy or hash, the text comes back unchanged.
TEST(GtkPolicy, HashGoesToTheScriptSources) {
  const std::string hash = "'sha256-abc='";
  struct Case {
    const char* policy;
    const char* expected;
  };
  for (auto [policy, expected] : std::vector<Case>{
           {"default-src 'self'; script-src 'self'", "default-src 'self'; script-src 'self' 'sha256-abc='"},
           {"SCRIPT-SRC 'self' ;img-src *", "SCRIPT-SRC 'self' 'sha256-abc='; img-src *"},
           {"default-src 'self' data:", "default-src 'self' data:; script-src 'self' data: 'sha256-abc='"},
           {"img-src *", "img-src *"},
           {"", ""},
       })
    EXPECT_EQ(policy_with_hash(policy, hash), expected) << policy;
  EXPECT_EQ(policy_with_hash("script-src 'self'", ""), "script-src 'self'");
}

// Each plugin command maps to one window label; permitted_labels collects the distinct labels, and
// plugin_refusal returns nullopt when the command is allowed on the calling window, otherwise a
// message naming both, with command names matched exactly, case included.
TEST(GtkPermissions, PluginCommandsPerLabel) {
  const std::map<std::string, std::string, std::less<>> permissions{
      {"plugin:event|listen", "main"}, {"plugin:window|hide", "main"}, {"plugin:window|show", "aux"}};
  EXPECT_EQ(permitted_labels(permissions), (std::set<std::string, std::less<>>{"aux", "main"}));
  EXPECT_EQ(plugin_refusal(permissions, "plugin:event|listen", "main"), std::nullopt);
  EXPECT_EQ(plugin_refusal(permissions, "plugin:window|show", "main"),
            "plugin:window|show not allowed on window \"main\"");
  EXPECT_EQ(plugin_refusal(permissions, "plugin:event|listen", "aux"),
            "plugin:event|listen not allowed on window \"aux\"");
  EXPECT_EQ(plugin_refusal(permissions, "plugin:event|LISTEN", "main"),
            "plugin:event|LISTEN not allowed on window \"main\"");

  // A command splits at ':' and '|' into plugin and command; the "plugin:" prefix is required and
  // both parts must be non-empty, so a bare name such as connect_vpn does not parse as a plugin
  // command.
  auto parsed = parse_plugin_command("plugin:window|request_user_attention");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->plugin, "window");
  EXPECT_EQ(parsed->command, "request_user_attention");
  for (const char* bad : {"plugin:window", "plugin:|hide", "plugin:window|", "window|hide", "connect_vpn"})
    EXPECT_FALSE(parse_plugin_command(bad)) << bad;
}

// An envelope needs a boolean top and a string origin; text may be null, which gives an empty
// optional, while a missing origin, a non-boolean top, a JSON array or empty input fails.
TEST(GtkCalls, EnvelopeAndCallParsing) {
  auto e = parse_envelope(R"({"top":true,"origin":"quarro://app","text":"{}"})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->top);
  EXPECT_EQ(e->origin, "quarro://app");
  EXPECT_EQ(e->text, "{}");
  auto no_text = parse_envelope(R"({"top":false,"origin":"null","text":null})");
  ASSERT_TRUE(no_text);
  EXPECT_FALSE(no_text->text);
  for (const char* bad : {"", "[]", R"({"top":1,"origin":"x","text":""})", R"({"top":true,"text":""})"})
    EXPECT_FALSE(parse_envelope(bad)) << bad;

  // A call without args gets an empty object.
  auto call = parse_call(R"({"id":"ab12","cmd":"connect_vpn","args":{"a":1}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, "ab12");
  EXPECT_EQ(call->cmd, "connect_vpn");
  EXPECT_EQ(call->args, Json({{"a", 1}}));
  auto bare = parse_call(R"({"id":"x","cmd":"stop_vpn_service"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, Json::object());

  struct Bad {
    std::string text;
    const char* reason;
    std::optional<std::string> id;
  };
  // Each bad call yields a reason and, when one could be read, the id, so an answer can still
  // reach the caller; an empty or non-string id counts as absent. The last row nests 100000
  // arrays, and parsing must stop with a depth error at 128 levels while still reporting the id.
  for (const auto& [text, reason, id] : std::vector<Bad>{
           {"not json", "not JSON", std::nullopt},
           {"[1]", "not a JSON object", std::nullopt},
           {R"({"cmd":"x"})", "no id", std::nullopt},
           {R"({"id":"","cmd":"x"})", "no id", std::nullopt},
           {R"({"id":7,"cmd":"x"})", "no id", std::nullopt},
           {R"({"id":"i1"})", "no command name", "i1"},
           {R"({"id":"i2","cmd":"x","args":[1]})", "args is not an object", "i2"},
           {R"({"id":"i3","cmd":"plugin:log|log","args":{"level":)" + std::string(100000, '[') +
                std::string(100000, ']') + "}}",
            "nested more than 128 levels deep", "i3"},
       }) {
    auto r = parse_call(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().reason, reason) << text;
    EXPECT_EQ(r.error().id, id) << text;
  }
}

// Ids and values are written as JSON literals, so a quote, a closing script tag or U+2028 in an id
// stays inside the string; the leading window.__quarro&& check makes the script do nothing on a
// page without the bridge.
TEST(GtkCalls, AnswerScriptsAreSafeLiterals) {
  EXPECT_EQ(resolve_script("ab", true, Json{{"k", "v"}}),
            R"(window.__quarro&&window.__quarro.resolve("ab",true,{"k":"v"}))");
  EXPECT_EQ(resolve_script("a\"b</script>\u2028", false, "Command x not found"),
            R"(window.__quarro&&window.__quarro.resolve("a\"b</script>\u2028",false,"Command x not found"))");
  EXPECT_EQ(channel_script(3, nullptr), "window.__quarro&&window.__quarro.channel(3,null)");
  // Bytes that are not UTF-8 become U+FFFD instead of failing the answer.
  EXPECT_EQ(channel_script(1, std::string("\xff")), R"(window.__quarro&&window.__quarro.channel(1,"\ufffd"))");
}

// The environment lookup is injected as a callback; XDG_DATA_HOME is used only when absolute,
// otherwise HOME/.local/share is the base, and the app name is appended to either.
TEST(GtkPaths, LocalDataDir) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  for (const auto& [env, expected] : std::vector<Case>{
           {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/quarro-lan"},
           {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/quarro-lan"},
           {{{"HOME", "/home/u"}}, "/home/u/.local/share/quarro-lan"},
       }) {
    // Unset names return nullptr, as getenv does.
    auto dir = local_data_dir("quarro-lan", [&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), expected);
  }
}

// Listeners are keyed by event, window label and channel; emit calls every matching listener in
// the order they were added, with the listener's id in the message.
TEST(GtkEventHub, EmitsToMatchingListenersInOrder) {
  EventHub hub;
  std::vector<std::pair<std::string, Json>> seen;
  auto to = [&](std::string who) {
    return [&seen, who](std::int64_t channel, Json m) { seen.emplace_back(who + "#" + std::to_string(channel), m); };
  };
  auto a = hub.listen("pingfailed", "main", 1, to("main"));
  auto b = hub.listen("pingfailed", "aux", 4, to("aux"));
  auto c = hub.listen("other", "main", 2, to("main"));
  // Its id is discarded; this listener exists only so listens and forget can be checked at the
  // end.
  hub.listen(std::string(kCloseRequested), "main", 3, to("main"));
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);

  hub.emit("pingfailed", nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "main#1");
  EXPECT_EQ(seen[0].second, Json({{"event", "pingfailed"}, {"id", a}, {"payload", nullptr}}));
  EXPECT_EQ(seen[1].first, "aux#4");
  EXPECT_EQ(seen[1].second["id"], b);

  seen.clear();
  // The third argument restricts the emit to one window label.
  hub.emit("pingfailed", 7, std::string_view("aux"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "aux#4");

  // unlisten removes a listener only when window, event and id all match.
  EXPECT_FALSE(hub.unlisten("aux", "pingfailed", a));  // another window's listener
  EXPECT_FALSE(hub.unlisten("main", "other", a));      // another event
  EXPECT_TRUE(hub.unlisten("main", "pingfailed", a));
  seen.clear();
  hub.emit("pingfailed", nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "aux#4");

  EXPECT_TRUE(hub.listens("main", kCloseRequested));
  // forget drops every listener of one window on every event and leaves other windows' listeners.
  hub.forget("main");
  EXPECT_FALSE(hub.listens("main", kCloseRequested));
  EXPECT_FALSE(hub.listens("main", "other"));
  EXPECT_TRUE(hub.listens("aux", "pingfailed"));
}

// The table accepts names of letters, digits, '-', '/', ':' and '_', and refuses empty names,
// spaces, dots, non-ASCII letters and ';'.
TEST(GtkEventHub, Names) {
  for (const char* good : {"pingfailed", "window-close-requested", "a/b:c_d", "X1"})
    EXPECT_TRUE(EventHub::valid_name(good)) << good;
  for (const char* bad : {"", "a b", "a.b", "é", "a;b"}) EXPECT_FALSE(EventHub::valid_name(bad)) << bad;
}

}  // namespace
