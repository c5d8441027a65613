// Events on eventfd: SetEvent writes, a wait polls; an auto-reset event is
// reset by consuming the counter in the wait that it releases.

#include "platform/sync.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "event_state.hpp"
#include "platform/io_error.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform {

namespace detail {
void close_state(EventState* state) noexcept { delete state; }
}  // namespace detail

// The eventfd counter is the signal state, and initial_state starts it at 1. EFD_NONBLOCK makes
// reads and writes fail with EAGAIN instead of blocking, which ResetEvent and the waits rely on.
std::expected<Event, IoError> CreateEventW(bool manual_reset, bool initial_state) {
  base::UniqueFd fd(::eventfd(initial_state ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_os(win32_from_errno(errno)));
  return Event(new detail::EventState{std::move(fd), manual_reset});
}

std::expected<void, IoError> SetEvent(const Event& event) {
  if (!event) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  if (host::signal_event_fd(event.get()->fd.get()) != 0)
    return std::unexpected(IoError::from_os(win32_from_errno(errno)));
  return {};
}

std::expected<void, IoError> ResetEvent(const Event& event) {
  if (!event) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::uint64_t value = 0;
  // Reading drains the counter to 0. EAGAIN means it was already 0, which still counts as a
  // successful reset.
  if (::read(event.get()->fd.get(), &value, sizeof value) < 0 && errno != EAGAIN) {
    return std::unexpected(IoError::from_os(win32_from_errno(errno)));
  }
  return {};
}

std::expected<std::uint32_t, IoError> WaitForSingleObject(const Event& event, std::uint32_t timeout_ms) {
  if (!event) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  using clock = std::chrono::steady_clock;
  // The deadline is fixed once, so EINTR retries and lost races shorten the remaining wait instead
  // of restarting it.
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  const int fd = event.get()->fd.get();
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd pfd{fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_os(win32_from_errno(errno)));
    }
    if (n == 0) return WAIT_TIMEOUT_RESULT;
    // A manual-reset event leaves the counter untouched, so the event stays signalled for other
    // waiters.
    if (event.get()->manual_reset) return WAIT_OBJECT_0;
    std::uint64_t value = 0;
    // This non-blocking read fails with EAGAIN if another waiter drained the counter after poll
    // reported the fd readable.
    if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return WAIT_OBJECT_0;
    // Another waiter took the signal first: keep waiting.
    if (errno != EAGAIN && errno != EINTR) return std::unexpected(IoError::from_os(win32_from_errno(errno)));
  }
}

bool SwitchToThread() { return ::sched_yield() == 0; }

}  // namespace platform

namespace platform::host {

// Adds 1 to the counter. Repeated signals before a wait accumulate, but a single read drains them
// all, so the event behaves as on or off.
int signal_event_fd(int fd) {
  std::uint64_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return 0;
    if (errno == EINTR) continue;
    // The counter is saturated: the event is signalled already.
    if (errno == EAGAIN) return 0;
    return -1;
  }
}

}  // namespace platform::host
