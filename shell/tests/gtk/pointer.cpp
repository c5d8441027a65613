/*
 * Drives the X server's pointer with XTest fake motion and button-1 events over a display
 * connection opened from $DISPLAY, syncing after each event so the server has handled it before
 * the call returns.
 */
#include "pointer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace shell_test {

namespace {
Display* x(void* display) { return static_cast<Display*>(display); }
}  // namespace

Pointer::Pointer() : display_(XOpenDisplay(nullptr)) {}

Pointer::~Pointer() {
  if (display_ == nullptr) return;
  if (pressed_) release();
  XCloseDisplay(x(display_));
}

void Pointer::move(int px, int py) {
  XTestFakeMotionEvent(x(display_), -1, px, py, CurrentTime);
  XSync(x(display_), False);
}

void Pointer::press() {
  XTestFakeButtonEvent(x(display_), 1, True, CurrentTime);
  XSync(x(display_), False);
  pressed_ = true;
}

void Pointer::release() {
  XTestFakeButtonEvent(x(display_), 1, False, CurrentTime);
  XSync(x(display_), False);
  pressed_ = false;
}

}  // namespace shell_test
