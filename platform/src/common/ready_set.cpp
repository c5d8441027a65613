/*
 * Waits on a set of descriptors with epoll and lets another thread break the wait through an
 * eventfd registered at creation. wait fills the caller's span with readable descriptors and
 * reports whether wake was called since the last wait.
 */
#include "platform/ready_set.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace platform {

std::expected<ReadySet, IoError> ReadySet::create() {
  base::UniqueFd poll(::epoll_create1(EPOLL_CLOEXEC));
  if (!poll) return std::unexpected(IoError::last_errno());
  // EFD_NONBLOCK keeps a full counter or an empty drain from ever blocking wake or wait.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(IoError::last_errno());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake.get();
  if (::epoll_ctl(poll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) return std::unexpected(IoError::last_errno());
  return ReadySet(std::move(poll), std::move(wake));
}

std::expected<void, IoError> ReadySet::add(int fd) {
  epoll_event ev{};
  // EPOLLRDHUP reports a peer hang-up as readiness as well.
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return std::unexpected(IoError::last_errno());
  return {};
}

// Errors, such as fd not being in the set, are ignored.
void ReadySet::remove(int fd) { ::epoll_ctl(poll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

// Several wakes before a wait add up in the eventfd counter and are drained by one read, so they
// appear as a single woken flag.
void ReadySet::wake() const {
  std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

std::expected<ReadySet::Ready, IoError> ReadySet::wait(std::span<int> ready) {
  std::array<epoll_event, 32> events{};
  // Level-triggered: one left out for want of room is reported again next time.
  const int room = static_cast<int>(std::min(events.size(), ready.size() + 1));
  int n;
  while ((n = ::epoll_wait(poll_.get(), events.data(), room, -1)) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_errno());
  }
  Ready out;
  for (int i = 0; i < n; ++i) {
    const int fd = events[static_cast<std::size_t>(i)].data.fd;
    if (fd == wake_.get()) {
      std::uint64_t count;
      while (::read(wake_.get(), &count, sizeof(count)) < 0 && errno == EINTR) {
      }
      out.woken = true;
    } else if (out.count < ready.size()) {
      ready[out.count++] = fd;
    }
  }
  return out;
}

}  // namespace platform
