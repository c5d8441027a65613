// The tasks of a session's data-path thread: stopped by their handle,
// fatal when an exception escapes them otherwise.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "base/panic.hpp"
#include "lib/data_path.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Waits on a timer that never fires; says when it started and how it ended.
asio::awaitable<void> wait_forever(std::promise<void>& started, std::atomic<bool>& ended, bool throw_when_stopped) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  started.set_value();
  if (throw_when_stopped) {
    co_await timer.async_wait(asio::use_awaitable);  // throws operation_aborted once stopped
  } else {
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ended = true;
}

TEST(DataPathTask, DroppingOrAbortingTheHandleStopsAWaitingTask) {
  for (const bool by_abort : {false, true}) {
    for (const bool throwing : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (by_abort ? "abort()" : "dropped") << (throwing ? ", throwing wait" : ""));
      std::atomic<bool> ended{false};
      std::promise<void> started;
      {
        client::DataPathThread thread;
        client::DataPathTask task(thread.executor(), wait_forever(started, ended, throwing));
        started.get_future().wait();
        if (by_abort) task.abort();
        // Leaving the scope drops the handle, then joins the thread: that
        // returns only once the task has ended.
      }
      EXPECT_EQ(ended.load(), !throwing);
    }
  }
}

TEST(DataPathTaskDeathTest, AnExceptionThatEscapesARunningTaskEndsTheProcessLikeAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::set_panic_hook(
            [](const base::PanicInfo& info) { std::fprintf(stderr, "hook:%s\n", info.message.c_str()); });
        client::DataPathThread thread;
        auto failing = []() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
          co_await timer.async_wait(asio::use_awaitable);
          throw std::runtime_error("escaped from a data-path task");
        };
        client::DataPathTask task(thread.executor(), failing());
        std::this_thread::sleep_for(20s);  // only the panic ends this early
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "hook:uncaught exception: escaped from a data-path task");
}

}  // namespace
