#include "data_path.hpp"

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

#include "base/panic.hpp"

namespace client {

DataPathThread::DataPathThread()
    : context_(1), work_(boost::asio::make_work_guard(context_)), thread_([this] {
        ::pthread_setname_np(::pthread_self(), "quarro-data");
        context_.run();
      }) {}

DataPathThread::~DataPathThread() {
  // Without the guard, run() returns once the stopped tasks have unwound.
  work_.reset();
  thread_.join();
}

DataPathTask::DataPathTask(runtime::Executor executor, boost::asio::awaitable<void> task)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  auto done = [state = state_, executor = executor_](std::exception_ptr error) mutable {
    // A stopped task ends with whatever the cancellation threw.
    if (error && !state->aborted.load()) base::panic_uncaught(error);
    // Runs inside the coroutine's last step, which still uses the
    // cancellation signal: let go of it later.
    boost::asio::post(executor, [keep = std::move(state)] {});
  };
  boost::asio::co_spawn(executor_, std::move(task),
                        boost::asio::bind_cancellation_slot(state_->signal.slot(), std::move(done)));
}

DataPathTask& DataPathTask::operator=(DataPathTask&& other) noexcept {
  if (this != &other) {
    abort();
    executor_ = std::move(other.executor_);
    state_ = std::move(other.state_);
  }
  return *this;
}

void DataPathTask::abort() {
  if (!state_) return;
  state_->aborted.store(true);
  boost::asio::post(executor_,
                    [state = std::move(state_)] { state->signal.emit(boost::asio::cancellation_type::terminal); });
}

}  // namespace client
