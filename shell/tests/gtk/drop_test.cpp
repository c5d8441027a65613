// Dropping a link or a file onto the window, as a user does with the mouse
// (XTest events to the test's X server, a drag source of the test's own).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pointer.hpp"
#include "shell/gtk.hpp"
#include "support.hpp"

namespace {

using namespace shell_test;

// A small window at the screen's top left that drags `uri` as text/uri-list.
struct DragSource {
  GtkWidget* window = nullptr;
  std::string uri;
  GdkDragContext* drag = nullptr;
  std::atomic<bool> shown{false};
  std::atomic<bool> ended{false};
};

// The X server has mapped the window: only then does a press at its place
// reach it (the pointer's events come over a connection of their own).
gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<DragSource*>(data)->shown = true;
  return FALSE;
}

void on_drag_begin(GtkWidget*, GdkDragContext* drag, gpointer data) { static_cast<DragSource*>(data)->drag = drag; }

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
  gchar* list[] = {const_cast<gchar*>(static_cast<DragSource*>(data)->uri.c_str()), nullptr};
  gtk_selection_data_set_uris(selection, list);
}

void on_drag_end(GtkWidget*, GdkDragContext*, gpointer data) { static_cast<DragSource*>(data)->ended = true; }

// Counts what of a drag reaches the web view (its own handling would load
// the dropped link in place of the page).
gboolean on_view_drag(GtkWidget*, GdkDragContext*, int, int, guint, gpointer seen) {
  ++*static_cast<int*>(seen);
  return FALSE;
}

void make_source(DragSource& source) {
  source.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source.window), 200, 200);
  gtk_window_move(GTK_WINDOW(source.window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source.window), box);
  GtkTargetEntry uris{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uris, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_drag_begin), &source);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &source);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_drag_end), &source);
  g_signal_connect(source.window, "map-event", G_CALLBACK(on_map_event), &source);
  gtk_widget_show_all(source.window);
}

// Waits (at most 10 s) for `done`, asked on the main thread.
bool wait_on_main(const AppHandle& app, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool yes = false;
    on_main(app, [&] { yes = done(); });
    if (yes) return true;
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Drags from the source to the middle of the main window and lets go.
void drop(const AppHandle& app, DragSource& source) {
  Pointer pointer;
  ASSERT_TRUE(pointer.connected());
  ASSERT_TRUE(wait_on_main(app, [&] { return source.shown.load(); }));
  pointer.move(100, 100);
  pointer.press();
  for (int step = 1; step <= 5; ++step) pointer.move(100 + 10 * step, 100 + 10 * step);
  ASSERT_TRUE(wait_on_main(app, [&] { return source.drag != nullptr; }));
  int tx = 0, ty = 0;
  on_main(app, [&] {
    GtkWidget* main = GTK_WIDGET(shell::gtk::gtk_window(*app->get_webview_window("main")));
    gdk_window_get_origin(gtk_widget_get_window(main), &tx, &ty);
  });
  for (int step = 1; step <= 10; ++step)
    pointer.move(150 + (tx + 500 - 150) * step / 10, 150 + (ty + 300 - 150) * step / 10);
  // The source knows the window under the pointer before the drop.
  EXPECT_TRUE(wait_on_main(app, [&] { return gdk_drag_context_get_dest_window(source.drag) != nullptr; }));
  pointer.move(tx + 501, ty + 301);
  pointer.release();
  EXPECT_TRUE(wait_on_main(app, [&] { return source.ended.load(); }));
}

TEST(GtkDrop, ADroppedLinkOrFileChangesNothingAndRunsNothing) {
  TempDir dir;
  const std::string file = dir.path() + "/x.html";
  std::ofstream(file) << "<title>dropped</title><script>window.dropped = true;</script>";
  const std::vector<std::string> uris = {"javascript:window.dropped=true;document.title='dropped';void 0",
                                         "file://" + file};
  shell::Builder builder;
  Harness h;
  int reached_view = 0;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    on_main(app, [&] {
      GtkWidget* view = GTK_WIDGET(shell::gtk::web_view(*app->get_webview_window("main")));
      g_signal_connect(view, "drag-motion", G_CALLBACK(on_view_drag), &reached_view);
      g_signal_connect(view, "drag-drop", G_CALLBACK(on_view_drag), &reached_view);
    });
    js(app, "main", "window.heard = []; await bridge.listen('after-drop', (e) => heard.push(e.payload)); return null;");
    for (const auto& uri : uris) {
      SCOPED_TRACE(uri);
      DragSource source;
      source.uri = uri;
      on_main(app, [&] { make_source(source); });
      drop(app, source);
      on_main(app, [&] { gtk_widget_destroy(source.window); });
      // Page, listeners and bridge as they were; nothing of the drop ran.
      ASSERT_TRUE(app->emit("after-drop", uri));
      Json page = js(app, "main", R"(
        return [location.href, document.title, window.dropped === true, heard.at(-1),
                (await bridge.settle('echo', {n: 1})).ok];)");
      EXPECT_EQ(page, Json({"quarro://app/index.html", "Shell test page", false, uri, true}));
      on_main(app, [&] { EXPECT_EQ(reached_view, 0); });
    }
  });
}

}  // namespace
