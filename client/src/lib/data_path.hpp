#pragma once
// The thread of one session's data path. Both pumps, the broadcast relay
// and the ping cycles run on it, so that no frame crosses threads; the
// session task and the rest of the service stay on the runtime.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "runtime/types.hpp"

namespace client {

class DataPathThread {
 public:
  DataPathThread();
  // Waits until every task on the thread has ended: stop them first.
  ~DataPathThread();
  DataPathThread(const DataPathThread&) = delete;
  DataPathThread& operator=(const DataPathThread&) = delete;

  runtime::Executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// A task started on the data-path thread's executor itself, not on a
// strand of its own like a runtime task: the thread is the only one, and a
// strand would add its hand-over to every wake-up of a pump. Dropping it
// or abort() stops the task at its next suspension point without waiting;
// an exception that escapes the task otherwise ends the process like a
// panic.
class DataPathTask {
 public:
  DataPathTask() = default;
  DataPathTask(runtime::Executor executor, boost::asio::awaitable<void> task);
  DataPathTask(DataPathTask&&) noexcept = default;
  DataPathTask& operator=(DataPathTask&& other) noexcept;
  DataPathTask(const DataPathTask&) = delete;
  DataPathTask& operator=(const DataPathTask&) = delete;
  ~DataPathTask() { abort(); }

  void abort();

 private:
  struct State {
    boost::asio::cancellation_signal signal;  // touched on the thread only
    std::atomic<bool> aborted{false};
  };
  runtime::Executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace client
