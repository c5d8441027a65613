#pragma once
// The host's event object, shared by the facilities that signal events.

#include "base/unique_fd.hpp"

namespace platform::detail {

struct EventState {
  base::UniqueFd fd;  // eventfd, non-blocking
  bool manual_reset = false;
};

}  // namespace platform::detail

namespace platform::host {

// Signals the event behind an eventfd. 0, or -1 with errno set.
int signal_event_fd(int fd);

}  // namespace platform::host
