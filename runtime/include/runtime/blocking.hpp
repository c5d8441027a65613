#pragma once
// A pool of threads for blocking jobs, started on demand and let go after
// being idle for a while. One pool per execution context.

#include "runtime/detail/park.hpp"
#include "runtime/types.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace runtime {

namespace detail {

class BlockingPool : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  static constexpr std::size_t max_threads = 256;
  static constexpr std::chrono::seconds keep_alive{10};

  explicit BlockingPool(boost::asio::execution_context& ctx);
  ~BlockingPool() override;

  // Queues `job`; false (job dropped) once the pool has been stopped.
  bool submit(std::move_only_function<void()> job);
  // Refuses new jobs, drops queued ones that have not started, and joins
  // the threads (waiting for running jobs).
  void stop();
  std::size_t thread_count() const;

 private:
  struct Worker {
    std::thread thread;
    bool exited = false;
  };

  void shutdown() override;
  void run(Worker* self);

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stopping_ = false;
};

BlockingPool& blocking_pool(const Executor& ex);

template <typename R>
struct BlockingCall : SingleWaiter {
  std::mutex mutex;
  bool done = false;
  std::optional<value_t<R>> value;
  std::exception_ptr error;

  template <typename F>
  void run(F& job) noexcept {
    std::optional<value_t<R>> result;
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        result.emplace();
      } else {
        result.emplace(job());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    std::optional<WakeHandler> w;
    {
      std::lock_guard lock(mutex);
      value = std::move(result);
      error = failure;
      done = true;
      w = std::exchange(waiter, std::nullopt);
    }
    if (w) wake(std::move(*w));
  }
};

}  // namespace detail

// Runs `job` on the blocking pool of `ex`'s context without waiting for it.
// An exception it throws ends the process like a panic. False when the pool
// has been stopped.
bool submit_blocking(const Executor& ex, std::move_only_function<void()> job);

// Runs `job` on the blocking pool and resumes the caller on its own executor
// with the job's result (or rethrows what the job threw). When the awaiting
// coroutine is cancelled it stops waiting at once; the job itself cannot be
// stopped and runs to its end, its result dropped.
//
// With g++ 12, name a capturing lambda before awaiting this
// (`auto job = [x] {...}; co_await spawn_blocking(std::move(job));`): a
// lambda temporary with non-trivial captures inside a co_await expression is
// destroyed twice by that compiler.
template <typename F>
awaitable<std::invoke_result_t<F&>> spawn_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  const bool queued = detail::blocking_pool(ex).submit([call, fn = std::move(job)]() mutable { call->run(fn); });
  if (!queued) throw boost::system::system_error(boost::asio::error::shut_down);
  co_await detail::park(call, [c = call.get()] { return c->done; });
  std::lock_guard lock(call->mutex);
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace runtime
