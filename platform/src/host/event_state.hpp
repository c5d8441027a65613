#pragma once
// The host's event object, shared by the facilities that signal events.

namespace platform::detail {

struct EventState {
  int fd = -1;  // eventfd, non-blocking
  bool manual_reset = false;
};

}  // namespace platform::detail

namespace platform::host {

// Signals the event behind an eventfd. 0, or -1 with errno set.
int signal_event_fd(int fd);

}  // namespace platform::host
