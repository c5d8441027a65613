// Closes the one viewable top-level window on $DISPLAY the way a window
// manager's close button does (WM_DELETE_WINDOW), and prints a line as the
// window goes: "hidden" when it is unmapped, "destroyed" when it is gone. The
// scenario runs it on a member's own X server, where that window is the app's.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>

namespace {
int ignore_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("close-window: cannot open the display\n", stderr);
    return 2;
  }
  // A window may go away while it is looked at.
  XSetErrorHandler(ignore_errors);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

  Window root_return, parent, *children = nullptr, target = 0;
  unsigned count = 0;
  int candidates = 0;
  XQueryTree(display, XDefaultRootWindow(display), &root_return, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    Atom* list = nullptr;
    int n = 0;
    if (!XGetWMProtocols(display, children[i], &list, &n)) continue;
    for (int j = 0; j < n; ++j)
      if (list[j] == delete_window) {
        target = children[i];
        ++candidates;
      }
    XFree(list);
  }
  if (children != nullptr) XFree(children);
  if (candidates != 1) {
    std::fprintf(stderr, "close-window: expected one window to close, found %d\n", candidates);
    return 2;
  }

  XSelectInput(display, target, StructureNotifyMask);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = target;
  request.xclient.message_type = protocols;
  request.xclient.format = 32;
  request.xclient.data.l[0] = static_cast<long>(delete_window);
  request.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, target, False, NoEventMask, &request);
  XFlush(display);

  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == UnmapNotify && event.xunmap.window == target) {
      std::puts("hidden");
      std::fflush(stdout);
    }
    if (event.type == DestroyNotify && event.xdestroywindow.window == target) {
      std::puts("destroyed");
      break;
    }
  }
  XCloseDisplay(display);
  return 0;
}
