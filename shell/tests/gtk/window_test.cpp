// The window, its page from the embedded assets, its size and place, and
// how it closes.

#include <gtest/gtest.h>

#include <thread>

#include "shell/gtk.hpp"
#include "support.hpp"

namespace {

using namespace shell_test;
using shell::RunEvent;

TEST(GtkWindow, PageComesFromTheEmbeddedAssets) {
  shell::Builder builder;
  Harness h;
  bool window_at_setup = false;
  // Records whether window "main" already exists at the moment the setup callback runs; this is
  // checked only after run returns.
  builder.setup([&](const AppHandle& app) -> std::expected<void, shell::Error> {
    window_at_setup = app->get_webview_window("main") != nullptr;
    return {};
  });
  int code = h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    // One script covers the embedded assets. It fetches a JSON asset, fetches a missing path that
    // should give 404, and reads the stylesheet colour, the module flag and the dark colour-scheme
    // preference.
    Json page = js(app, "main", R"(
      const data = await fetch('/data.json');
      const missing = await fetch('/assets/missing.js');
      return {
        title: document.title, origin: location.origin, module: window.moduleRan === true,
        text: document.getElementById('text').textContent,
        color: getComputedStyle(document.getElementById('text')).color,
        dataType: data.headers.get('content-type'), data: await data.json(),
        missing: missing.status,
        dark: matchMedia('(prefers-color-scheme: dark)').matches,
      };)");
    EXPECT_EQ(page["title"], "Shell test page");
    EXPECT_EQ(page["origin"], "quarro://app");
    EXPECT_EQ(page["module"], true);
    EXPECT_EQ(page["text"], "你好，世界");
    EXPECT_EQ(page["color"], "rgb(1, 2, 3)");
    EXPECT_EQ(page["dataType"], "application/json");
    EXPECT_EQ(page["data"], Json({{"ok", true}}));
    EXPECT_EQ(page["missing"], 404);
    EXPECT_EQ(page["dark"], true);

    auto window = app->get_webview_window("main");
    // GTK and WebKit objects are only touched on the main thread, so these checks go through
    // on_main.
    on_main(app, [&] {
      GtkWindow* gtk = shell::gtk::gtk_window(*window);
      EXPECT_STREQ(gtk_window_get_title(gtk), "Shell test main");
      GdkPixbuf* icon = gtk_window_get_icon(gtk);
      ASSERT_NE(icon, nullptr);
      EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
      GdkRGBA bg{};
      webkit_web_view_get_background_color(shell::gtk::web_view(*window), &bg);
      // The background components run from 0 to 1, so red times 255 should equal 0x17 from the
      // #171717 colour in test_context.
      EXPECT_NEAR(bg.red * 255, 0x17, 0.01);
      EXPECT_EQ(bg.alpha, 1.0);
    });

    // Another host of the scheme is not the app: the window never goes there.
    js(app, "main", "location.href = 'quarro://other/index.html'; return null;");
    // A refused navigation leaves a "shell" warning, and the page keeps its title and origin.
    EXPECT_TRUE(wait_for_shell_warning("Refused to show quarro://other/index.html in window \"main\""));
    EXPECT_EQ(js(app, "main", "return [document.title, location.origin];"), Json({"Shell test page", "quarro://app"}));
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(window_at_setup);
}

TEST(GtkWindow, SizedAndCentredOnALargeScreen) {
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    Json g = window_geometry(app, "main");
    // The default display offers a 1920 x 1080 work area. Centring gives an origin of (1920 -
    // 1000) / 2 = 460 and (1080 - 600) / 2 = 240.
    EXPECT_EQ(g["workarea"], Json({0, 0, 1920, 1080}));
    EXPECT_EQ(g["size"], Json({1000, 600}));
    EXPECT_EQ(g["inner"], Json({1000, 600}));
    EXPECT_EQ(g["origin"], Json({460, 240}));
  });
}

TEST(GtkWindow, NoLargerThanASmallScreen) {
  // A separate 800 x 500 X server is needed because the display is process-wide. The "geometry"
  // scenario runs as a child on it and prints the geometry as JSON on standard output.
  auto small = XServer::start(800, 500);
  ASSERT_TRUE(small) << small.error();
  auto result = run_self({"geometry"}, {{"DISPLAY", small->display()}});
  ASSERT_EQ(result.code, 0) << result.out;
  Json g = Json::parse(result.out);
  EXPECT_EQ(g["workarea"], Json({0, 0, 800, 500}));
  // The 1000 x 600 window is limited to the 800 x 500 work area, so it fills the screen from
  // origin 0, 0.
  EXPECT_EQ(g["size"], Json({800, 500}));
  EXPECT_EQ(g["inner"], Json({800, 500}));
  EXPECT_EQ(g["origin"], Json({0, 0}));
}

TEST(GtkWindow, ClosesWithoutAListenerAndTheAppExits) {
  shell::Builder builder;
  Harness h;
  // Holds the Window after the app has destroyed it, so a call can be tried once the loop is gone.
  std::shared_ptr<shell::Window> kept;
  int code = h.run(
      builder, test_context(),
      [&](const AppHandle& app) {
        h.wait_ready("main");
        kept = app->get_webview_window("main");
        request_close(app, "main");
        // With no page listener, the close request destroys the window by the time request_close
        // returns.
        EXPECT_EQ(app->get_webview_window("main"), nullptr);
      },
      false);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(h.run_events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
  // The loop is gone: a request now fails instead of waiting for ever.
  ASSERT_TRUE(kept);
  std::expected<void, shell::Error> hidden;
  // hide is called from a fresh thread after run has returned, and it must return an error instead
  // of blocking.
  std::thread([&] { hidden = kept->hide(); }).join();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message, "The event loop has ended");
}

TEST(GtkWindow, ACloseRequestGoesToTheListenerWhichDecides) {
  shell::Builder builder;
  Harness h;
  int code = h.run(
      builder, test_context(),
      [&](const AppHandle& app) {
        h.wait_ready("main");
        js(app, "main", R"(
          window.closeEvents = [];
          await bridge.listen('window-close-requested', (e) => closeEvents.push(e));)");
        auto window = app->get_webview_window("main");
        // Once the page listens for close requests, a close request only delivers the event. The
        // window stays open and no exit is requested.
        request_close(app, "main");
        EXPECT_EQ(js(app, "main", "return closeEvents.map((e) => [e.event, e.payload]);"),
                  Json::parse(R"([["window-close-requested", null]])"));
        EXPECT_EQ(app->get_webview_window("main"), window);  // still open
        EXPECT_EQ(h.run_events(), std::vector<RunEvent>{RunEvent::Ready});
        // The page closes it itself.
        // The window is gone before the script's result could come back.
        (void)try_js(app, "main", "bridge.invoke('plugin:window|destroy', {label: 'main'}); return null;");
      },
      false);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(h.run_events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST(GtkWindow, ListenersEndWithTheirPage) {
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    js(app, "main", "await bridge.listen('window-close-requested', () => {});");
    // A reloaded page no longer listens, so a close request closes again.
    on_main(app, [&] { webkit_web_view_reload(shell::gtk::web_view(*app->get_webview_window("main"))); });
    h.wait_ready("main", 2);
    request_close(app, "main");
    EXPECT_EQ(app->get_webview_window("main"), nullptr);
  });
  EXPECT_EQ(h.run_events().back(), RunEvent::Exit);
}

TEST(GtkWindow, PluginCommands) {
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    auto window = app->get_webview_window("main");
    // Reads visibility and the urgency hint together on the main thread, as a pair [visible,
    // urgent].
    auto state = [&] {
      Json s;
      on_main(app, [&] {
        GtkWindow* gtk = shell::gtk::gtk_window(*window);
        s = {gtk_widget_get_visible(GTK_WIDGET(gtk)) != 0, gtk_window_get_urgency_hint(gtk) != 0};
      });
      return s;
    };
    EXPECT_EQ(state(), Json({true, false}));
    // bridge.settle resolves to {ok, value} instead of rejecting, so every outcome, including
    // argument, lookup and permission errors, can be compared.
    Json r = js(app, "main", R"(return [
      await bridge.settle('plugin:window|request_user_attention', {label: 'main', value: 'Informational'}),
      await bridge.settle('plugin:window|request_user_attention', {label: 'main', value: 'Loud'}),
      await bridge.settle('plugin:window|request_user_attention', {label: 'gone', value: 'Critical'}),
      await bridge.settle('plugin:window|hide', {label: 'main'}),
      await bridge.settle('plugin:resources|close', {rid: 99}),
      await bridge.settle('plugin:resources|close', {rid: 'x'}),
      await bridge.settle('plugin:window|frobnicate', {}),
    ];)");
    EXPECT_EQ(r[0], Json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r[1]["value"],
              "invalid args `value` for command `request_user_attention`: unknown variant `Loud`, expected "
              "`Critical` or `Informational`");
    EXPECT_EQ(r[2], Json({{"ok", false}, {"value", "window \"gone\" not found"}}));
    EXPECT_EQ(r[3], Json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r[4], Json({{"ok", false}, {"value", "resource id 99 is invalid"}}));
    EXPECT_EQ(r[5]["value"], "invalid args `rid` for command `close`: invalid type: string \"x\", expected u64");
    EXPECT_EQ(r[6]["value"], "plugin:window|frobnicate not allowed on window \"main\"");
    // hide made the window invisible, and the earlier "Informational" request left the urgency
    // hint set.
    EXPECT_EQ(state(), Json({false, true}));

    // A resource the app made is closed once.
    auto rid = app->resources().add(std::make_shared<int>(5));
    // A resource added from the app side can be closed from the page, and after that the app's
    // lookup returns null.
    EXPECT_EQ(js(app, "main", "return bridge.settle('plugin:resources|close', {rid: " + std::to_string(rid) + "});"),
              Json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(app->resources().get<int>(rid), nullptr);

    // The Window members from another thread act on the main loop.
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(window->request_user_attention(std::nullopt));
    // show and request_user_attention(nullopt) are called from the test thread and act on the main
    // loop; nullopt clears the urgency hint.
    EXPECT_EQ(state(), Json({true, false}));
  });
}

class ExitsInSetUp final : public shell::Plugin {
 public:
  std::string_view name() const override { return "first"; }
  // Ends the app with code 3 from inside plugin initialisation.
  std::expected<void, shell::Error> initialize(const AppHandle& app) override {
    app->exit(3);
    return {};
  }
  bool handle(const AppHandle&, std::string_view, shell::Invocation&) override { return false; }
};

class Records final : public shell::Plugin {
 public:
  // Reports initialisation through a referenced flag owned by the test.
  explicit Records(bool& initialised) : initialised_(initialised) {}
  std::string_view name() const override { return "second"; }
  std::expected<void, shell::Error> initialize(const AppHandle&) override {
    initialised_ = true;
    return {};
  }
  bool handle(const AppHandle&, std::string_view, shell::Invocation&) override { return false; }

 private:
  bool& initialised_;
};

TEST(GtkApp, ExitDuringPluginSetUpEndsBeforeAnyWindow) {
  shell::Builder builder;
  Harness h;
  bool second = false, setup = false;
  builder.plugin(std::make_unique<ExitsInSetUp>()).plugin(std::make_unique<Records>(second));
  builder.setup([&](const AppHandle&) -> std::expected<void, shell::Error> {
    setup = true;
    return {};
  });
  // Plugins are initialised in the order they were added, so the first one exits with 3 before the
  // second plugin, setup or any run event.
  EXPECT_EQ(h.run(builder, test_context(), [](const AppHandle&) {}), 3);
  EXPECT_FALSE(second);
  EXPECT_FALSE(setup);
  EXPECT_TRUE(h.run_events().empty());
}

TEST(GtkApp, BuildRefusesBadContexts) {
  auto twice = test_context({"main", "main"});
  EXPECT_EQ(shell::Builder().build(twice).error().message, "two windows are labelled \"main\"");
  auto bad_id = test_context();
  bad_id.identifier = "../x";
  EXPECT_EQ(shell::Builder().build(bad_id).error().message, "invalid app identifier \"../x\"");
  auto icon = test_context();
  icon.icon.width = 16;
  // test_context's icon is 32 x 32 with 4096 bytes, which is 4 bytes per pixel. Narrowing the
  // width to 16 calls for 16 * 32 * 4 = 2048 bytes.
  EXPECT_EQ(shell::Builder().build(icon).error().message, "the 16x32 icon needs 2048 bytes of pixels, not 4096");
  shell::Builder builder;
  builder.plugin(std::make_unique<ExitsInSetUp>()).plugin(std::make_unique<ExitsInSetUp>());
  EXPECT_EQ(builder.build(test_context()).error().message, "a plugin named \"first\" is added twice");
  // The failed build above already used up this builder, so a second build is refused.
  EXPECT_EQ(builder.build(test_context()).error().message, "This builder has built its app already");
}

TEST(GtkApp, DataFolders) {
  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    // The test expects XDG_DATA_HOME to be set. The app folders sit beneath it under the
    // identifier "quarro-shell-test", with logs in a subfolder.
    std::string base = std::getenv("XDG_DATA_HOME");
    EXPECT_EQ(app->app_local_data_dir().value(), std::filesystem::path(base) / "quarro-shell-test");
    EXPECT_EQ(app->app_log_dir().value(), std::filesystem::path(base) / "quarro-shell-test" / "logs");
  });
}

}  // namespace
