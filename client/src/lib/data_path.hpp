#pragma once
// The thread of one session's data path. Both pumps, the broadcast relay
// and the ping cycles run on it, so that no frame crosses threads; the
// session task and the rest of the service stay on the runtime.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace client
