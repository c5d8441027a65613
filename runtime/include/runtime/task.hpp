#pragma once
// Spawned tasks with a handle that can abort them, join them or let them go.
//
// Every task runs on a strand of its own, so one task never runs on two
// threads at once, and everything it spawns inside itself (select branches,
// timers) is serialised with it.

#include "runtime/detail/park.hpp"
#include "runtime/types.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace runtime {

// join() result: std::optional<T> (nullopt when aborted); bool for void
// tasks (false when aborted).
template <typename T>
using JoinResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// The executor below a strand (itself when it is none). Spawning from
// inside a task with its own executor gives the new task its own strand on
// the shared pool, not one nested in the parent's. For a context that a
// caller's thread runs (Runtime::block_on_this_thread), the runtime's own.
Executor base_executor(const Executor& ex);

// The calling coroutine's executor with any strand taken off; short form
// for `spawn(co_await current_executor(), ...)`.
inline awaitable<Executor> current_executor() { co_return base_executor(co_await boost::asio::this_coro::executor); }

namespace detail {

// The context that block_on_this_thread runs on the calling thread. It lives
// as long as the thread: a foreign thread that has just woken a task of it
// may still be inside the context's post when the task has ended.
boost::asio::io_context& this_thread_context();
// Makes base_executor() of `here`'s executors give `target`.
void send_spawns_to(boost::asio::execution_context& here, const Executor& target);

template <typename T>
awaitable<void> keep_result(awaitable<T> task, std::optional<value_t<T>>& value) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    value.emplace();
  } else {
    value.emplace(co_await std::move(task));
  }
}

class TaskRegistry;

// The part of a task's state that does not depend on its result type.
class TaskCore : public std::enable_shared_from_this<TaskCore>, public SingleWaiter {
 public:
  explicit TaskCore(const Executor& ex);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Asks the task to stop at its next suspension point; returns at once.
  void abort();
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  const Strand& strand() const { return strand_; }
  boost::asio::cancellation_slot cancel_slot() { return signal_.slot(); }

  // Runs on the strand when the coroutine has ended. An exception that
  // escaped the task ends the process like a panic, unless the task hands
  // it to its caller.
  void complete(std::exception_ptr error);
  // For block_on, whose caller takes the task's exception (before start).
  void hand_error_to_caller() { error_to_caller_ = true; }
  // Blocks the calling (non-runtime) thread until the task has ended.
  void wait_blocking();
  // Under `mutex`: how the task ended. Rethrows an exception handed to the
  // caller.
  bool ended_aborted_locked();
  // Makes the task known to its context's registry (before it starts).
  void register_with_registry();

  std::mutex mutex;

 private:
  Strand strand_;
  TaskRegistry* registry_;
  boost::asio::cancellation_signal signal_;  // touched on the strand only
  std::atomic<bool> finished_{false};
  std::condition_variable done_cv_;
  bool done_ = false;
  bool abort_requested_ = false;
  bool aborted_ = false;
  bool error_to_caller_ = false;
  std::exception_ptr error_;
};

template <typename T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<value_t<T>> value;  // guarded by `mutex`
};

// Live tasks of one execution context, so that a runtime's shutdown can
// abort them all and wait for them to unwind.
class TaskRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit TaskRegistry(boost::asio::execution_context& ctx);

  void add(const std::shared_ptr<TaskCore>& task);
  void remove(TaskCore* task);
  void abort_all();
  // True when every task ended before the deadline.
  bool wait_empty(std::chrono::steady_clock::time_point deadline);
  std::size_t size() const;

 private:
  void shutdown() override {}

  mutable std::mutex mutex_;
  std::condition_variable empty_cv_;
  std::unordered_map<TaskCore*, std::weak_ptr<TaskCore>> tasks_;
};

template <typename T>
awaitable<void> run_task(TaskState<T>* state, awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    std::lock_guard lock(state->mutex);
    state->value.emplace();
  } else {
    T result = co_await std::move(task);
    std::lock_guard lock(state->mutex);
    state->value.emplace(std::move(result));
  }
}

template <typename T>
void start_task(const std::shared_ptr<TaskState<T>>& state, awaitable<T> task) {
  boost::asio::co_spawn(
      state->strand(), run_task<T>(state.get(), std::move(task)),
      boost::asio::bind_cancellation_slot(state->cancel_slot(), [state](std::exception_ptr error) mutable {
        state->complete(std::move(error));
        // Runs inside the coroutine's last step, which still uses the
        // cancellation signal kept in the state: let go of it later.
        auto strand = state->strand();
        boost::asio::post(strand, [keep = std::move(state)] {});
      }));
}

}  // namespace detail

// A handle to a spawned task. Dropping it or calling detach() lets the task
// run on; abort() stops it at its next suspension point (the operation it
// awaits is cancelled) without waiting. An exception that escapes the task
// is never stored: it ends the process like a panic, whoever holds the
// handle.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  bool valid() const { return state_ != nullptr; }
  // Callable from any thread; a no-op once the task has ended.
  void abort() const {
    if (state_) state_->abort();
  }
  void detach() { state_.reset(); }
  bool is_finished() const { return !state_ || state_->is_finished(); }

  // Waits for the task's end: its value, or nullopt (false for void tasks)
  // when it was aborted. Gives the value once; an empty handle yields
  // nullopt / false.
  awaitable<JoinResult<T>> join() {
    if (!state_) co_return JoinResult<T>{};
    auto state = state_;
    co_await detail::park(state, [s = state.get()] { return s->is_finished(); });
    std::lock_guard lock(state->mutex);
    if (state->ended_aborted_locked()) co_return JoinResult<T>{};
    if constexpr (std::is_void_v<T>) {
      co_return state->value.has_value();
    } else {
      if (!state->value) co_return std::nullopt;
      JoinResult<T> result(std::move(*state->value));
      state->value.reset();
      co_return result;
    }
  }

  // For block_on: waits on this (non-runtime) thread and returns the value;
  // rethrows the task's exception, throws operation_aborted when aborted.
  value_t<T> wait_blocking() {
    auto state = state_;
    state->wait_blocking();
    std::lock_guard lock(state->mutex);
    if (state->ended_aborted_locked() || !state->value) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    return std::move(*state->value);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <typename T>
JoinHandle<T> spawn_task(const Executor& ex, awaitable<T> task, bool error_to_caller) {
  auto state = std::make_shared<TaskState<T>>(ex);
  if (error_to_caller) state->hand_error_to_caller();
  state->register_with_registry();
  start_task(state, std::move(task));
  return JoinHandle<T>(std::move(state));
}

}  // namespace detail

// Starts `task` on `ex` (on a strand of its own) and returns its handle.
template <typename T>
JoinHandle<T> spawn(const Executor& ex, awaitable<T> task) {
  return detail::spawn_task(ex, std::move(task), false);
}

// Starts `task` and lets it run on by itself.
template <typename T>
void spawn_detached(const Executor& ex, awaitable<T> task) {
  spawn(ex, std::move(task)).detach();
}

}  // namespace runtime
