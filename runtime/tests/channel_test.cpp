/*
 * Tests the unbounded multi-sender channel. recv gives values in send order and std::nullopt once
 * every sender is gone and the queue is drained. try_recv tells an empty channel from a closed
 * one, and sends fail after the receiver is dropped. A receive parked on a worker must be woken by
 * sends or sender drops from other threads. A receive cancelled by a timeout must leave later
 * values in place.
 */
#include "runtime/runtime.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(UnboundedChannel, ReportsClosedOnlyAfterTheQueueIsDrained) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<std::string>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx2.send("b"));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(tx2.send("c"));  // one sender is still there
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rt.block_on(rx.recv()), "a");
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rt.block_on(rx.recv()), "c");
  // Every value both senders sent came out first; only now does recv report the closure.
  EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::closed));
}

TEST(UnboundedChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::empty));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(UnboundedChannel, ParkedReceiverWakesWhenTheLastSenderGoesOnAnotherThread) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  auto handle = spawn(rt.executor(), [](Receiver<int> r) -> awaitable<std::optional<int>> {
    co_return co_await r.recv();
  }(std::move(rx)));
  rt.block_on(sleep(5ms));
  // Dropping the last sender on a foreign thread must wake the parked recv with nullopt.
  std::thread([t = std::move(tx)]() mutable { auto gone = std::move(t); }).join();
  const auto result = rt.block_on(handle.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
}

TEST(UnboundedChannel, ForeignThreadsSendWhileTheReceiverParks) {
  Runtime rt(4);
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
  auto consumer = spawn(rt.executor(), [](Receiver<std::pair<int, int>> r) -> awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto v = co_await r.recv()) {
      // Each producer's values arrive in the order it sent them.
      if (v->second != next[static_cast<std::size_t>(v->first)]) co_return std::vector<int>{};
      ++next[static_cast<std::size_t>(v->first)];
    }
    co_return next;
  }(std::move(rx)));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer holds its own copy of the sender; the original is dropped below, so the
    // channel closes once all producers end.
    producers.emplace_back([p, t = tx] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(t.send({p, i}));
        if (i % 256 == 0) std::this_thread::sleep_for(100us);  // let the receiver park
      }
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : producers) t.join();
  const auto counts = rt.block_on(consumer.join());
  ASSERT_TRUE(counts.has_value());
  // An empty vector means a value arrived out of order; otherwise each producer's count reaches
  // kEach.
  EXPECT_EQ(*counts, std::vector<int>(kProducers, kEach));
}

TEST(UnboundedChannel, CancelledReceiveTakesNothing) {
  Runtime rt(2);
  auto [tx, rx] = unbounded_channel<int>();
  // The timeout cancels the recv on an empty channel; the value sent afterwards must still be
  // there.
  const auto timed_out = rt.block_on(timeout(5ms, rx.recv()));
  EXPECT_FALSE(timed_out.has_value());
  tx.send(9);
  EXPECT_EQ(rt.block_on(rx.recv()), 9);
}

}  // namespace
}  // namespace runtime
