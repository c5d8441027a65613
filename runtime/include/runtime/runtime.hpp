#pragma once
// The multi-threaded runtime and the whole of the async building blocks.

#include "runtime/blocking.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace runtime {

// One io_context run by a fixed set of worker threads (one per processor by
// default), with timers, I/O and a blocking pool.
class Runtime {
 public:
  // `workers` 0: one per processor.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  boost::asio::io_context& context() { return context_; }
  std::size_t worker_count() const { return worker_count_; }

  // Runs `task` to its end from a thread that is not one of this runtime's
  // workers and returns its value; rethrows what it threw, and throws
  // operation_aborted when shutdown() stopped it.
  template <typename T>
  T block_on(awaitable<T> task) {
    check_block_on();
    auto handle = detail::spawn_task(executor(), std::move(task), true);
    if constexpr (std::is_void_v<T>) {
      handle.wait_blocking();
    } else {
      return handle.wait_blocking();
    }
  }

  // Runs `task` on the calling thread (not one of the workers) to its end:
  // this thread runs it and waits between its steps. Tasks it spawns on
  // current_executor(), and its blocking jobs, go to this runtime's workers
  // and blocking pool. Rethrows what it threw.
  template <typename T>
  T block_on_this_thread(awaitable<T> task) {
    check_block_on();
    boost::asio::io_context& here = detail::this_thread_context();
    here.restart();
    detail::send_spawns_to(here, executor());
    auto busy = boost::asio::make_work_guard(here);
    std::optional<value_t<T>> value;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(here, detail::keep_result<T>(std::move(task), value), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    while (!done) here.run_one();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  // Runs a blocking job on the pool without waiting for it.
  bool submit_blocking(std::move_only_function<void()> job);

  // Aborts every task spawned on this runtime and gives them `grace` to
  // unwind, then stops the blocking pool (waiting for running jobs) and the
  // workers. Idempotent; also done by the destructor.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // True on this runtime's worker threads.
  bool in_worker() const;

 private:
  void check_block_on() const;

  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::size_t worker_count_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace runtime
