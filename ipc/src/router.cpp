#include "ipc/router.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"

namespace ipc {

namespace {

constexpr std::string_view kLogTarget = "ipc::router";
// Messages taken from one route before the others get their turn.
constexpr int kBatch = 64;

struct Route {
  Receiver receiver;
  Router::MessageHandler handler;
  Router::ReleaseHook release;
};

}  // namespace

struct Router::Impl {
  std::mutex mutex;  // guards everything up to `thread`
  bool started = false;
  bool stopping = false;
  std::vector<Route> pending;
  UniqueFd epoll;
  UniqueFd wake;
  std::thread thread;

  // Router thread only.
  std::unordered_map<int, Route> routes;

  void start();
  void notify() {
    std::uint64_t one = 1;
    while (::write(wake.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }
  void run();
  // Moves newly added routes into the poll set; false once stopping.
  bool adopt_pending();
  void serve(int fd);
  void close_route(int fd);
};

void Router::Impl::start() {
  epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll)
    base::panicf("Failed to start the message router: {}",
                 platform::IoError::last_errno().display());
  wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake)
    base::panicf("Failed to start the message router: {}",
                 platform::IoError::last_errno().display());
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake.get();
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &ev) != 0) {
    base::panicf("Failed to start the message router: {}",
                 platform::IoError::last_errno().display());
  }
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    base::panicf("Failed to start the message router: {}", e.what());
  }
  started = true;
}

bool Router::Impl::adopt_pending() {
  std::vector<Route> added;
  {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    added.swap(pending);
  }
  for (auto& route : added) {
    const int fd = route.receiver.native_handle();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      // A receiver that cannot be watched is as good as closed.
      base::log::error(kLogTarget, "cannot watch a receiving end: {}",
                       platform::IoError::last_errno().display());
      if (route.release) route.release();
      continue;
    }
    routes.emplace(fd, std::move(route));
  }
  return true;
}

void Router::Impl::run() {
  std::array<epoll_event, 32> events{};
  for (;;) {
    int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::panicf("The message router failed to wait: {}",
                   platform::IoError::last_errno().display());
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake.get()) {
        std::uint64_t count;
        while (::read(wake.get(), &count, sizeof(count)) < 0 && errno == EINTR) {
        }
        if (!adopt_pending()) return;
      } else {
        serve(fd);
      }
    }
  }
}

void Router::Impl::serve(int fd) {
  auto it = routes.find(fd);
  if (it == routes.end()) return;
  for (int taken = 0; taken < kBatch; ++taken) {
    auto got = it->second.receiver.try_recv();
    if (!got) {
      const ChannelError& error = got.error();
      if (error.is_disconnected()) {
        close_route(fd);
        return;
      }
      const platform::IoError* io = error.io_error();
      if (io != nullptr && io->kind() == platform::ErrorKind::InvalidData) {
        // A record the peer should never have sent; it was dropped whole.
        base::log::error(kLogTarget, "{}", error.display());
        continue;
      }
      base::log::error(kLogTarget, "receiving end failed, closing its route: {}", error.display());
      close_route(fd);
      return;
    }
    if (!*got) return;
    it->second.handler(std::move(**got));
  }
}

void Router::Impl::close_route(int fd) {
  auto node = routes.extract(fd);
  if (node.empty()) return;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  Route route = std::move(node.mapped());
  { Receiver closing = std::move(route.receiver); }
  if (route.release) route.release();
  // The handler and the hook go with `route`, after the hook has run.
}

Router& Router::global() {
  // Never destroyed: routes may still be live while the process exits.
  static Router* router = new Router();
  return *router;
}

Router::Router() : impl_(std::make_unique<Impl>()) {}

Router::~Router() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started) return;
    impl_->stopping = true;
  }
  impl_->notify();
  impl_->thread.join();
}

void Router::add_raw_route(Receiver receiver, MessageHandler handler, ReleaseHook release) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->started) impl_->start();
    impl_->pending.push_back(Route{std::move(receiver), std::move(handler), std::move(release)});
  }
  impl_->notify();
}

}  // namespace ipc
