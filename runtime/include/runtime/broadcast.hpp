#pragma once
// Broadcast channel with a fixed capacity.
//
// Every receiver sees each value sent after it was made. The channel keeps
// the last `capacity` values; a receiver that falls further behind loses the
// oldest, and its next receive reports how many it skipped before going on
// with the oldest value still kept. Send from any thread; receive in
// coroutines.

#include "runtime/detail/park.hpp"
#include "runtime/types.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace runtime {

// The outcome of a broadcast receive.
template <typename T>
class BroadcastRecv {
 public:
  enum class Kind { value, lagged, closed, empty };

  static BroadcastRecv of(T v) { return BroadcastRecv(std::in_place_index<0>, std::move(v)); }
  static BroadcastRecv lagged_by(std::uint64_t skipped) { return BroadcastRecv(std::in_place_index<1>, skipped); }
  static BroadcastRecv closed() { return BroadcastRecv(std::in_place_index<2>, Closed{}); }
  // Only from try_recv(): nothing new yet.
  static BroadcastRecv empty() { return BroadcastRecv(std::in_place_index<3>, Empty{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool has_value() const { return v_.index() == 0; }
  bool is_lagged() const { return v_.index() == 1; }
  bool is_closed() const { return v_.index() == 2; }
  bool is_empty() const { return v_.index() == 3; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // Values skipped (0 unless is_lagged()).
  std::uint64_t lagged() const { return is_lagged() ? std::get<1>(v_) : 0; }

 private:
  struct Closed {};
  struct Empty {};
  template <std::size_t I, typename A>
  BroadcastRecv(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}

  std::variant<T, std::uint64_t, Closed, Empty> v_;
};

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::vector<std::optional<T>> ring;  // value with sequence number n at n % capacity
  std::uint64_t tail = 0;              // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::uint64_t next_key = 0;
  std::vector<std::pair<std::uint64_t, WakeHandler>> waiters;

  std::uint64_t park_locked(WakeHandler&& h) {
    const std::uint64_t key = next_key++;
    waiters.emplace_back(key, std::move(h));
    return key;
  }
  std::optional<WakeHandler> unpark_locked(std::uint64_t key) {
    auto it = std::find_if(waiters.begin(), waiters.end(), [key](const auto& w) { return w.first == key; });
    if (it == waiters.end()) return std::nullopt;
    std::optional<WakeHandler> h(std::move(it->second));
    waiters.erase(it);
    return h;
  }
  std::vector<std::pair<std::uint64_t, WakeHandler>> take_waiters_locked() { return std::exchange(waiters, {}); }
  std::uint64_t oldest_locked() const { return tail > capacity ? tail - capacity : 0; }
};

template <typename T>
void wake_all(std::vector<std::pair<std::uint64_t, WakeHandler>> waiters) {
  for (auto& w : waiters) wake(std::move(w.second));
}

}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, a lag report, or closed (every sender gone and all that
  // remains read). Cancel-safe. One receive at a time per receiver.
  awaitable<BroadcastRecv<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        auto r = take_locked();
        if (!r.is_empty()) co_return r;
      }
      co_await detail::park(state_, [this] { return next_ < state_->tail || state_->senders == 0; });
      co_await detail::throw_if_cancelled();
    }
  }

  BroadcastRecv<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // A new receiver that sees only values sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  friend class BroadcastSender<T>;
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  BroadcastRecv<T> take_locked() {
    auto& s = *state_;
    if (next_ < s.tail) {
      const std::uint64_t oldest = s.oldest_locked();
      if (next_ < oldest) {
        const std::uint64_t skipped = oldest - next_;
        next_ = oldest;
        return BroadcastRecv<T>::lagged_by(skipped);
      }
      const auto& slot = s.ring[static_cast<std::size_t>(next_ % s.capacity)];
      ++next_;
      return BroadcastRecv<T>::of(*slot);
    }
    if (s.senders == 0) return BroadcastRecv<T>::closed();
    return BroadcastRecv<T>::empty();
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      BroadcastSender copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Publishes `value` to every receiver; false (value dropped) when there
  // is no receiver.
  bool send(T value) const {
    std::vector<std::pair<std::uint64_t, detail::WakeHandler>> waiters;
    std::optional<T> replaced;  // destroyed outside the lock
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (s.receivers == 0) return false;
      auto& slot = s.ring[static_cast<std::size_t>(s.tail % s.capacity)];
      replaced.swap(slot);
      slot.emplace(std::move(value));
      ++s.tail;
      waiters = s.take_waiters_locked();
    }
    detail::wake_all<T>(std::move(waiters));
    return true;
  }

  // A new receiver that sees only values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);

  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::vector<std::pair<std::uint64_t, detail::WakeHandler>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waiters = state_->take_waiters_locked();
    }
    detail::wake_all<T>(std::move(waiters));
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A broadcast channel keeping the last `capacity` values (at least 1; a
// capacity of 0 is taken as 1).
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(std::max<std::size_t>(capacity, 1));
  BroadcastReceiver<T> rx(state);
  return {BroadcastSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace runtime
