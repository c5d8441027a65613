#pragma once
// An asynchronous mutex: lock() suspends the coroutine (never the thread),
// waiters get the lock in the order they asked for it, and unlocking hands
// it straight to the next waiter.

#include "runtime/detail/park.hpp"
#include "runtime/types.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

class AsyncMutex;

namespace detail {

struct MutexState {
  std::mutex mutex;
  bool locked = false;
  std::uint64_t next_key = 0;
  std::deque<std::pair<std::uint64_t, WakeHandler>> waiters;

  std::uint64_t park_locked(WakeHandler&& h) {
    const std::uint64_t key = next_key++;
    waiters.emplace_back(key, std::move(h));
    return key;
  }
  std::optional<WakeHandler> unpark_locked(std::uint64_t key) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->first == key) {
        std::optional<WakeHandler> h(std::move(it->second));
        waiters.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }
  // Hands the lock to the first waiter, or frees it.
  void unlock() {
    std::optional<WakeHandler> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      next.emplace(std::move(waiters.front().second));
      waiters.pop_front();
    }
    wake(std::move(*next));
  }
};

}  // namespace detail

// Holds the lock; unlocks when destroyed or on unlock().
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  AsyncMutexGuard(const AsyncMutexGuard&) = delete;
  AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
  ~AsyncMutexGuard() { unlock(); }

  bool owns_lock() const { return state_ != nullptr; }
  void unlock() {
    if (state_) std::exchange(state_, nullptr)->unlock();
  }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(detail::MutexState* state) : state_(state) {}
  detail::MutexState* state_ = nullptr;
};

// The mutex must outlive its guards.
class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the lock is ours. A cancelled lock() that was still
  // queued leaves the queue and throws operation_aborted.
  awaitable<AsyncMutexGuard> lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    auto* s = state_.get();
    // Parked unless the lock became free meanwhile; a wake means the
    // previous holder handed the lock over to us.
    co_await detail::park(state_, [s] {
      if (s->locked || !s->waiters.empty()) return false;
      s->locked = true;
      return true;
    });
    co_return AsyncMutexGuard(s);
  }

  std::optional<AsyncMutexGuard> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked || !state_->waiters.empty()) return std::nullopt;
    state_->locked = true;
    return AsyncMutexGuard(state_.get());
  }

  bool is_locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
  }

  // Coroutines queued for the lock now (a snapshot).
  std::size_t waiter_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace runtime
