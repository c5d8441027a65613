// The page bridge: answers, channels, who may call what, and events.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "shell/gtk.hpp"
#include "support.hpp"

namespace {

using namespace shell_test;

// settle turns each call into an {ok, value} pair instead of throwing, so a resolve and a reject
// compare side by side. The echo payload carries a quote, a closing script tag and U+2028 to check
// that such text comes back unchanged.
TEST(GtkBridge, RoundTripResolvesAndRejects) {
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    Json r = js(app, "main", R"(return [
      await bridge.settle('echo', {a: 1, text: '"</script>\u2028', nested: [null, true]}),
      await bridge.settle('fail'),
      await bridge.settle('nosuch', {}),
    ];)");
    EXPECT_EQ(r[0],
              Json::parse(R"({"ok": true, "value": {"a": 1, "text": "\"</script>\u2028", "nested": [null, true]}})"));
    EXPECT_EQ(r[1], Json({{"ok", false}, {"value", "nope"}}));
    // An unknown command is rejected with a message naming it, not dropped.
    EXPECT_EQ(r[2], Json({{"ok", false}, {"value", "Command nosuch not found"}}));
  });
}

TEST(GtkBridge, MalformedCallsAreDroppedOrRejected) {
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    // The first echo makes sure earlier answers are in before answers is cleared. The second is
    // posted last and answered after every malformed post, so slice(0, -1) leaves only what those
    // posts produced.
    Json r = js(app, "main", R"(
      await bridge.invoke('echo');  // the answers queued before it are in
      answers.length = 0;
      bridge.post('not json');
      bridge.post(JSON.stringify({cmd: 'echo', args: {}}));
      bridge.post(JSON.stringify({id: 'no-cmd', args: {}}));
      bridge.post(JSON.stringify({id: 'bad-args', cmd: 'echo', args: [1]}));
      window.webkit.messageHandlers.quarro.postMessage({id: 'object', cmd: 'echo'});
      const deep = '['.repeat(100000) + ']'.repeat(100000);
      bridge.post(`{"id": "deep", "cmd": "plugin:log|log", "args": {"level": ${deep}, "message": "m"}}`);
      await bridge.invoke('echo');  // answered after everything before it
      return answers.slice(0, -1);)");
    // Only calls that carry an id get a rejection back. The deep call nests 100000 arrays and is
    // refused at the 128-level limit.
    EXPECT_EQ(r, Json::parse(R"([["no-cmd", false, "Invalid call: no command name"],
                                 ["bad-args", false, "Invalid call: args is not an object"],
                                 ["deep", false, "Invalid call: nested more than 128 levels deep"]])"));
    // Calls without parseable JSON, without an id, or sent as an object rather than text are
    // dropped with one warning each.
    EXPECT_EQ(shell_warnings_with("Dropped a malformed call from window \"main\": not JSON"), 1);
    EXPECT_EQ(shell_warnings_with("Dropped a malformed call from window \"main\": no id"), 1);
    EXPECT_EQ(shell_warnings_with("Dropped a malformed call from window \"main\": not a text"), 1);
  });
}

TEST(GtkBridge, ChannelMessagesArriveBeforeTheAnswer) {
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    // 500 messages on one channel check both their order and that none arrive after the invoke
    // resolves.
    Json r = js(app, "main", R"(
      const got = [];
      const channel = bridge.channel((m) => got.push(m));
      const answer = await bridge.invoke('stream', {channel, count: 500});
      return {answer, got};)");
    EXPECT_EQ(r["answer"], "done");
    ASSERT_EQ(r["got"].size(), 500u);
    // ASSERT inside the loop stops at the first mismatch instead of reporting up to 500 failures.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(r["got"][static_cast<std::size_t>(i)], i);
  });
}

TEST(GtkBridge, PermissionsDecidePerWindow) {
  shell::Builder builder;
  Harness h;
  // Only main and aux are waited for here; stranger gets its page later in the test.
  h.run(builder, test_context({"main", "aux", "stranger"}), [&](const AppHandle& app) {
    h.wait_ready("main");
    h.wait_ready("aux");
    struct Case {
      const char* label;
      const char* command;
      Json expected;
    };
    // The same command can be refused on one window and allowed on another, as unminimize is. An
    // unknown plugin command is refused with the same message as a forbidden one, not reported as
    // not found.
    for (const auto& [label, command, expected] : std::vector<Case>{
             {"main",
              "plugin:window|show",
              {{"ok", false}, {"value", "plugin:window|show not allowed on window \"main\""}}},
             {"main", "plugin:nosuch|x", {{"ok", false}, {"value", "plugin:nosuch|x not allowed on window \"main\""}}},
             {"main",
              "plugin:window|unminimize",
              {{"ok", false}, {"value", "plugin:window|unminimize not allowed on window \"main\""}}},
             {"main", "echo", {{"ok", true}, {"value", Json::object()}}},
             {"aux",
              "plugin:event|listen",
              {{"ok", false}, {"value", "plugin:event|listen not allowed on window \"aux\""}}},
             {"aux", "plugin:window|unminimize", {{"ok", true}, {"value", nullptr}}},
             {"aux", "echo", {{"ok", true}, {"value", Json::object()}}},
         })
      EXPECT_EQ(js(app, label, fmt::format("return await bridge.settle('{}', {{}});", command)), expected)
          << label << " " << command;

    // A window the list names nowhere gets no answer at all (its page's
    // "ready" was refused too). The page posts both calls before the script
    // ends, so the shell has seen them when the next script runs.
    load(app, "stranger", "quarro://app/index.html");
    // The invokes are not awaited, because a window given no command never gets an answer;
    // returning null ends the script at once.
    js(app, "stranger", R"(
      answers.length = 0;
      bridge.invoke('echo');
      bridge.invoke('plugin:event|listen', {event: 'x', handler: 1});
      return null;)");
    EXPECT_EQ(js(app, "stranger", "return answers;"), Json::array());
    // All refused calls of that window yield a single warning.
    EXPECT_EQ(shell_warnings_with("Refused calls from window \"stranger\": it is given no command"), 1);
  });
}

TEST(GtkBridge, OtherFramesAndOriginsGetNoAnswer) {
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    load(app, "main", "quarro://app/frames.html");
    // Both frames have posted twice before the top frame's own call.
    Json r = js(app, "main", R"(
      await window.allPosted;
      const own = await bridge.settle('echo', {top: true});
      return {own, ids: answers.map((a) => a[0]).filter((id) => id.includes('frame'))};)");
    EXPECT_EQ(r["own"], Json({{"ok", true}, {"value", {{"top", true}}}}));
    // The top frame saw no answer to any call whose id names a frame.
    EXPECT_EQ(r["ids"], Json::array());
    // There is one warning per sub-frame origin even though each frame posted twice: one frame
    // shares the app origin and one has an opaque origin.
    EXPECT_EQ(shell_warnings_with("Refused calls from a sub-frame (quarro://app) of window \"main\""), 1);
    EXPECT_EQ(shell_warnings_with("Refused calls from a sub-frame (null) of window \"main\""), 1);

    // A page of another origin never gets into the top frame to call.
    auto window = app->get_webview_window("main");
    const std::string foreign =
        "data:text/html,<script>window.webkit.messageHandlers.quarro.postMessage('{}');</script>";
    // The load is started on the main thread, where the web view lives.
    on_main(app, [&] { webkit_web_view_load_uri(shell::gtk::web_view(*window), foreign.c_str()); });
    EXPECT_TRUE(wait_for_shell_warning("Refused to show " + foreign + " in window \"main\""));
    // The refused navigation leaves the page where it was. The foreign page never loaded, so its
    // post never reached the shell.
    EXPECT_EQ(js(app, "main", "return location.href;"), "quarro://app/frames.html");
    EXPECT_EQ(shell_warnings_with("Refused calls from null in window \"main\""), 0);
  });
}

TEST(GtkBridge, EmitReachesEveryListener) {
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    Json ids = js(app, "main", R"(
      window.got = [];
      const a = await bridge.listen('pingfailed', (e) => got.push(['a', e]));
      const b = await bridge.listen('pingfailed', (e) => got.push(['b', e]));
      const c = await bridge.listen('other', (e) => got.push(['c', e]));
      return [a, b, c];)");
    // listen answers with an id per listener, and each delivered event carries that id back so
    // handlers can tell which registration fired.
    ASSERT_EQ(ids.size(), 3u);
    // Only the two pingfailed listeners get this event, in the order they registered.
    ASSERT_TRUE(app->emit("pingfailed", nullptr));
    EXPECT_EQ(js(app, "main", "return got;"),
              Json::array({Json::array({"a", {{"event", "pingfailed"}, {"id", ids[0]}, {"payload", nullptr}}}),
                           Json::array({"b", {{"event", "pingfailed"}, {"id", ids[1]}, {"payload", nullptr}}})}));

    // The braces are doubled so the JavaScript object literals survive fmt::format, and the id of
    // listener a is put in as a number.
    Json unlisten = js(app, "main",
                       fmt::format(R"(
      got.length = 0;
      return [
        await bridge.settle('plugin:event|unlisten', {{event: 'pingfailed', eventId: {}}}),
        await bridge.settle('plugin:event|listen', {{event: 'bad name', handler: 1}}),
        await bridge.settle('plugin:event|listen', {{event: 'x', handler: 0}}),
        await bridge.settle('plugin:event|listen', {{event: 'x'}}),
      ];)",
                                   ids[0].get<std::uint64_t>()));
    // Unlisten of a known id resolves to null. The three bad listen calls fail on the event name,
    // a zero handler and a missing handler, each reported by field.
    EXPECT_EQ(unlisten[0], Json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(unlisten[1]["value"], "invalid args `event` for command `listen`: invalid event name \"bad name\"");
    EXPECT_EQ(unlisten[2]["value"],
              "invalid args `handler` for command `listen`: invalid value: integer `0`, expected a channel id");
    EXPECT_EQ(unlisten[3]["value"],
              "invalid args `handler` for command `listen`: command listen missing required key handler");

    // After unlisten only b hears pingfailed, while c still hears other.
    ASSERT_TRUE(app->emit("pingfailed", {{"n", 2}}));
    ASSERT_TRUE(app->emit("other", "x"));
    EXPECT_EQ(js(app, "main", "return got.map(([who, e]) => [who, e.event, e.payload]);"),
              Json::parse(R"([["b", "pingfailed", {"n": 2}], ["c", "other", "x"]])"));
    // emit checks event names itself, with the same message that listen reports inside its field
    // error.
    EXPECT_EQ(app->emit("bad name", nullptr).error().message, "invalid event name \"bad name\"");
  });
}

// Builds a CSP source expression: the script's SHA-256 digest, base64 encoded and quoted as
// 'sha256-...'. The buffer easily holds the 44 characters of a 32-byte digest plus the NUL that
// EVP_EncodeBlock writes.
std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char b64[EVP_MAX_MD_SIZE * 2];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(GtkBridge, ThePolicyAllowsTheHashedScript) {
  shell::Builder builder;
  Harness h;
  auto context = test_context();
  // default-src 'self' allows no inline script, so only the one whose hash the policy names may
  // run.
  context.csp = "default-src 'self'";
  context.csp_script_hash = sha256_source("window.hashed = true;");
  h.run(builder, context, [&](const AppHandle& app) {
    h.wait_ready("main");  // the page's own files load under the policy
    load(app, "main", "quarro://app/csp.html");
    EXPECT_EQ(js(app, "main", "return [window.hashed === true, window.unhashed === true];"), Json({true, false}));
  });
}

}  // namespace
