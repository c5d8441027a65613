#pragma once
// What the GTK 3 + WebKitGTK backend offers beyond the portable interface:
// its toolkit objects, for an app's own GTK code and for tests.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <string>

#include "shell/context.hpp"
#include "shell/error.hpp"
#include "shell/window.hpp"

namespace shell::gtk {

// Main thread only. Null when `window` is not this backend's or has been
// destroyed.
WebKitWebView* web_view(Window& window);
GtkWindow* gtk_window(Window& window);

// Runs `body` as the body of an async JavaScript function in the top frame
// of the window's page (the page's own script world) and waits for its
// result as JSON (null for undefined). Not on the main thread.
std::expected<Json, Error> call_javascript(Window& window, std::string body);

}  // namespace shell::gtk
