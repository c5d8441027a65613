#pragma once
// Unbounded multi-producer, single-consumer channel.
//
// send() never waits and may be called from any thread (also threads that
// are not runtime workers); recv() is awaited in a coroutine. The queue
// closes for the receiver once every Sender is gone and it has been drained;
// a send after the Receiver is gone (or closed) fails and hands nothing on.

#include "runtime/detail/park.hpp"
#include "runtime/types.hpp"

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

enum class TryRecvError { empty, closed };

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct ChannelState : SingleWaiter {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_open = true;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      swap(copy);
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; false (and `value` dropped) when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::optional<detail::WakeHandler> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_open) return false;
      state_->queue.push_back(std::move(value));
      waiter = std::exchange(state_->waiter, std::nullopt);
    }
    if (waiter) detail::wake(std::move(*waiter));
    return true;
  }

  // True once the receiver is gone or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

  void swap(Sender& other) noexcept { state_.swap(other.state_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::optional<detail::WakeHandler> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waiter = std::exchange(state_->waiter, std::nullopt);
    }
    if (waiter) detail::wake(std::move(*waiter));
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value; nullopt once every sender is gone and the queue is
  // empty. Cancel-safe: a cancelled receive takes nothing from the queue,
  // not even one that is queued already. One receive at a time per receiver.
  awaitable<std::optional<T>> recv() {
    co_await detail::throw_if_cancelled();
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          std::optional<T> value(std::move(state_->queue.front()));
          state_->queue.pop_front();
          co_return value;
        }
        if (state_->senders == 0 || !state_->receiver_open) co_return std::nullopt;
      }
      co_await detail::park(state_,
                            [s = state_.get()] { return !s->queue.empty() || s->senders == 0 || !s->receiver_open; });
      co_await detail::throw_if_cancelled();
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      T value(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return value;
    }
    if (state_->senders == 0 || !state_->receiver_open) return std::unexpected(TryRecvError::closed);
    return std::unexpected(TryRecvError::empty);
  }

  // Values queued now (a snapshot).
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Refuses further sends; what is queued can still be received. Also done
  // when the receiver is dropped (the queue is then discarded).
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    std::deque<T> discarded;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      discarded.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace runtime
