#include "ipc/router.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "platform/ready_set.hpp"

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
  std::optional<platform::ReadySet> ready;
  std::thread thread;

  // Router thread only.
  std::unordered_map<int, Route> routes;

  void start();
  void notify() { ready->wake(); }
  void run();
  // Moves newly added routes into the poll set; false once stopping.
  bool adopt_pending();
  void serve(int fd);
  void close_route(int fd);
};

void Router::Impl::start() {
  auto made = platform::ReadySet::create();
  if (!made) base::panicf("Failed to start the message router: {}", made.error().display());
  ready.emplace(std::move(*made));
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
    if (auto watched = ready->add(fd); !watched) {
      // A receiver that cannot be watched is as good as closed.
      base::log::error(kLogTarget, "cannot watch a receiving end: {}", watched.error().display());
      if (route.release) route.release();
      continue;
    }
    routes.emplace(fd, std::move(route));
  }
  return true;
}

void Router::Impl::run() {
  std::array<int, 32> fds{};
  for (;;) {
    auto got = ready->wait(fds);
    if (!got) base::panicf("The message router failed to wait: {}", got.error().display());
    if (got->woken && !adopt_pending()) return;
    for (std::size_t i = 0; i < got->count; ++i) serve(fds[i]);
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
  ready->remove(fd);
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
