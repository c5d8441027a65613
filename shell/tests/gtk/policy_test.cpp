// The window shows the app's own pages only, and the page's policy keeps
// out scripts that are not the app's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/gtk.hpp"
#include "support.hpp"

namespace {

using namespace shell_test;

// Builds the text of the shell warning logged for a refused navigation; tests match it as a
// substring of the captured warnings.
std::string refusal(const std::string& target) { return "Refused to show " + target + " in window \"main\""; }

// Each row starts a navigation to a cross-origin loopback page, or to a data URL, by a different
// route; every one must be refused with a warning and leave the app page in place.
TEST(GtkPolicy, NavigationsToAnotherOriginAreRefusedAndLogged) {
  LoopbackHttp server;
  server.set("/page.html", "text/html", "<script>window.foreign = true;</script>");
  struct Row {
    const char* how;
    std::string target;
    std::string script;  // starts the navigation
  };
  // The query strings make every target URL distinct, so each row's refusal warning can be told
  // apart from the warnings of earlier rows.
  const std::vector<Row> rows = {
      {"script", server.url("/page.html?script"), "location.href = target;"},
      {"link", server.url("/page.html?link"),
       "const a = document.createElement('a'); a.href = target; document.body.append(a); a.click();"},
      {"form", server.url("/page.html?form"),
       "const f = document.createElement('form'); f.method = 'post'; f.action = target; document.body.append(f); "
       "f.submit();"},
      {"refresh", server.url("/page.html?refresh"),
       "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + target; "
       "document.head.append(m);"},
      {"frame", server.url("/page.html?frame"),
       "const f = document.createElement('iframe'); f.src = target; document.body.append(f);"},
      {"data URL", "data:text/html,<script>window.foreign = true;</script>", "location.href = target;"},
  };
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    // The marker set before any navigation shows afterwards that the same document is still
    // loaded, not a fresh load of the app page.
    js(app, "main", "window.marker = 'kept'; return null;");
    for (const auto& row : rows) {
      SCOPED_TRACE(row.how);
      // The target goes in as a JSON string literal, so quotes or markup in the URL cannot break
      // the script; the row's script then reads it as `target`.
      js(app, "main", fmt::format("const target = {}; {} return null;", Json(row.target).dump(), row.script));
      EXPECT_TRUE(wait_for_shell_warning(refusal(row.target)));
      // The page is the one that was there, and it still answers.
      Json page = js(app, "main", "return [location.origin, window.marker, (await bridge.settle('echo', {n: 1})).ok];");
      EXPECT_EQ(page, Json({"quarro://app", "kept", true}));
    }
    // A load asked for by the native side is refused the same way.
    auto window = app->get_webview_window("main");
    // webkit_web_view_load_uri must run on the GTK main thread, hence on_main.
    on_main(app, [&] { webkit_web_view_load_uri(shell::gtk::web_view(*window), "file:///etc/hostname"); });
    EXPECT_TRUE(wait_for_shell_warning(refusal("file:///etc/hostname")));
    EXPECT_EQ(js(app, "main", "return [location.origin, window.marker];"), Json({"quarro://app", "kept"}));
    // Refused before anything was asked of the other server; logged once.
    EXPECT_EQ(server.requests(), 0);
    // The first navigation is tried again and one task turn is awaited; the count for its warning
    // must then still be 1.
    js(app, "main", fmt::format("location.href = {}; return null;", Json(rows[0].target).dump()));
    js(app, "main", "await new Promise((r) => setTimeout(r, 0)); return null;");
    EXPECT_EQ(shell_warnings_with(refusal(rows[0].target)), 1);
  });
}

// The policy allows scripts only from the app itself and connections only to itself and one API
// host; the page then tries an inline script, a foreign script, eval, a javascript: link and a
// fetch to the loopback server.
TEST(GtkPolicy, TheServedPolicyKeepsOutScriptsThatAreNotTheApps) {
  LoopbackHttp server;
  server.set("/x.js", "text/javascript", "window.foreignRan = true;");
  server.set("/data", "application/json", "{}");
  auto context = test_context();
  context.csp =
      "default-src 'self'; script-src 'self'; connect-src 'self' https://api.quarro-shell.test; object-src 'none'; "
      "frame-src 'none'; base-uri 'none'; form-action 'none'";
  shell::Builder builder;
  Harness h;
  h.run(builder, context, [&](const AppHandle& app) {
    // wait_ready returning shows the app's own scripts still run under this policy, since app.js
    // is what invokes 'ready'.
    h.wait_ready("main");  // the app's own scripts run under it
    // Doubled braces are fmt escapes for literal JavaScript braces; the two {} slots receive the
    // JSON-quoted URLs of the foreign script and of the data path.
    Json r = js(app, "main",
                fmt::format(R"(
      const violated = [];
      document.addEventListener('securitypolicyviolation', (e) => violated.push(e.violatedDirective));
      const inline = document.createElement('script');
      inline.textContent = 'window.inlineRan = true;';
      document.head.append(inline);
      const foreign = document.createElement('script');
      foreign.src = {};
      await new Promise((done) => {{ foreign.onerror = done; foreign.onload = done; document.head.append(foreign); }});
      let evalRan = false;
      try {{ eval('evalRan = true'); }} catch (e) {{}}
      const a = document.createElement('a');
      a.href = 'javascript:window.linkRan = true';
      document.body.append(a);
      a.click();
      let fetched = true;
      try {{ await fetch({}); }} catch (e) {{ fetched = false; }}
      await new Promise((r) => setTimeout(r, 0));
      return {{inline: window.inlineRan === true, foreign: window.foreignRan === true, evalRan,
               link: window.linkRan === true, fetched, violated: [...new Set(violated)].sort(),
               bridge: (await bridge.settle('echo', {{n: 1}})).ok}};)",
                            Json(server.url("/x.js")).dump(), Json(server.url("/data")).dump()));
    // Violated directives are deduplicated and sorted, so the expectation holds however many
    // reports each blocked attempt produced and in whatever order; the bridge still answering
    // shows the page keeps working.
    EXPECT_EQ(r, Json::parse(R"({"inline": false, "foreign": false, "evalRan": false, "link": false,
                                 "fetched": false, "violated": ["connect-src", "script-src", "script-src-elem"], "bridge": true})"));
    // None of the blocked loads reached the server.
    EXPECT_EQ(server.requests(), 0);
  });
}

}  // namespace
