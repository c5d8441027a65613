/*
 * Tests AsyncMutex. Waiters queued behind a held lock get it in the order they asked. An aborted
 * waiter leaves the queue without taking the lock. A waiting lock suspends the task rather than
 * blocking its thread. eventually polls until waiter_count shows each new waiter.
 */
#include "runtime/runtime.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex mutex;
  std::vector<int> order;  // written only while holding `mutex`
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  constexpr int kWaiters = 40;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(spawn(rt.executor(), [](AsyncMutex& m, std::vector<int>& out, int n) -> awaitable<void> {
      auto guard = co_await m.lock();
      out.push_back(n);
      co_await yield_now();  // hold it across a suspension
    }(mutex, order, i)));
    // The next one asks only once this one is queued.
    ASSERT_TRUE(rt.block_on(eventually([&, i] { return mutex.waiter_count() == static_cast<std::size_t>(i) + 1; })));
  }
  // Releasing the held guard hands the lock to waiter 0. Each later waiter gets it after the
  // previous one yields and drops its guard.
  held->unlock();
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()));
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueueAndTheLockGoesOn) {
  Runtime rt(2);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto waiter = [](AsyncMutex& m) -> awaitable<bool> {
    auto guard = co_await m.lock();
    co_return guard.owns_lock();
  };
  auto first = spawn(rt.executor(), waiter(mutex));
  ASSERT_TRUE(rt.block_on(eventually([&] { return mutex.waiter_count() == 1; })));
  auto second = spawn(rt.executor(), waiter(mutex));
  ASSERT_TRUE(rt.block_on(eventually([&] { return mutex.waiter_count() == 2; })));
  first.abort();
  // The aborted waiter joins with no value, and the queue shrinks to the second waiter alone.
  EXPECT_FALSE(rt.block_on(first.join()).has_value());
  EXPECT_EQ(mutex.waiter_count(), 1u);
  // The lock passes to second, which reports owning it, and is free afterwards.
  held->unlock();
  EXPECT_EQ(rt.block_on(second.join()), true);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, LockSuspendsInsteadOfBlockingTheThread) {
  // One worker: if lock() blocked it, neither the holder nor the pinger
  // could run again.
  Runtime rt(1);
  AsyncMutex mutex;
  auto [ping_tx, ping_rx] = unbounded_channel<int>();
  auto result = rt.block_on([&]() -> awaitable<bool> {
    auto guard = co_await mutex.lock();
    auto contender =
        spawn(co_await current_executor(), [](AsyncMutex& m) -> awaitable<void> { auto g = co_await m.lock(); }(mutex));
    auto pinger = spawn(co_await current_executor(), [](Sender<int> tx) -> awaitable<void> {
      tx.send(1);
      co_return;
    }(ping_tx));
    // The pinger can only run if the contender suspended in lock() instead of holding the single
    // worker.
    const auto ping = co_await ping_rx.recv();
    guard.unlock();
    // After unlock the contender gets the lock and ends, so its join succeeds.
    co_return ping == 1 && co_await contender.join();
  }());
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace runtime
