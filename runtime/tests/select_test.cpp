#include "runtime/runtime.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace runtime {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

awaitable<int> ready(int v) { co_return v; }

// Sleeps for `d`; records how the sleep ended.
awaitable<int> sleeper(std::chrono::milliseconds d, error_code& ended, int v) {
  try {
    co_await sleep(d);
  } catch (const boost::system::system_error& e) {
    ended = e.code();
    throw;
  }
  co_return v;
}

TEST(Select, FirstBranchIsDrawnAtRandomOnEveryCall) {
  Runtime rt(2);
  constexpr int kPolls = 400;
  const auto firsts = rt.block_on([]() -> awaitable<std::array<int, 2>> {
    std::array<int, 2> wins{0, 0};
    // Both branches are ready at once: the one started first wins.
    for (int i = 0; i < kPolls; ++i) ++wins[(co_await select(ready(0), ready(1))).index()];
    co_return wins;
  }());
  // Binomial(400, 1/2) stays within 100..300 except with negligible odds.
  EXPECT_GT(firsts[0], 100);
  EXPECT_GT(firsts[1], 100);
  EXPECT_EQ(firsts[0] + firsts[1], kPolls);
}

// A branch whose receives never have to wait yields between its steps; the
// other branch, ready as well, must get its turn at the first yield, on a
// worker's strand and on a caller's own thread alike.
TEST(Select, ReadyBranchGetsItsTurnAtTheOtherOnesFirstYield) {
  Runtime rt(2);
  for (const bool on_this_thread : {false, true}) {
    SCOPED_TRACE(on_this_thread ? "caller's thread" : "worker");
    for (int round = 0; round < 50; ++round) {
      auto [stop_tx, stop_rx] = unbounded_channel<int>();
      auto [work_tx, work_rx] = unbounded_channel<int>();
      for (int i = 0; i < 5; ++i) work_tx.send(i);
      stop_tx.send(1);
      int steps = 0;
      auto stop = [&]() -> awaitable<void> { (void)co_await stop_rx.recv(); };
      auto work = [&]() -> awaitable<void> {
        while (co_await work_rx.recv()) {
          ++steps;
          co_await yield_now();
        }
      };
      auto body = [&]() -> awaitable<std::size_t> { co_return (co_await select(stop(), work())).index(); };
      const std::size_t winner = on_this_thread ? rt.block_on_this_thread(body()) : rt.block_on(body());
      EXPECT_EQ(winner, 0u);
      EXPECT_LE(steps, 1) << "round " << round;
      EXPECT_EQ(work_rx.size(), static_cast<std::size_t>(5 - steps));
    }
  }
}

TEST(Select, LoserIsCancelledWhereItStandsBeforeSelectReturns) {
  Runtime rt(2);
  error_code loser_end;
  error_code winner_end;
  const auto result = rt.block_on(select(sleeper(1h, loser_end, 1), sleeper(1ms, winner_end, 2)));
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<1>(result), 2);
  EXPECT_EQ(loser_end, boost::asio::error::operation_aborted);
  EXPECT_FALSE(winner_end);
}

TEST(Select, LosingReceiveLeavesItsValueInTheChannel) {
  Runtime rt(4);
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  constexpr int kRounds = 300;
  const int received = rt.block_on([&]() -> awaitable<int> {
    int got = 0;
    for (int i = 0; i < kRounds; ++i) {
      tx_a.send(i);
      tx_b.send(i);
      co_await select(rx_a.recv(), rx_b.recv());
      ++got;
    }
    while (rx_a.try_recv()) ++got;
    while (rx_b.try_recv()) ++got;
    co_return got;
  }());
  EXPECT_EQ(received, 2 * kRounds);
}

TEST(Select, LosingReceiveWokenTogetherWithTheWinnerTakesNothing) {
  Runtime rt(4);
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  constexpr int kRounds = 200;
  std::atomic<int> round{-1};
  std::atomic<int> sent{0};
  // Both branches are parked when the values come, so both are woken at
  // nearly the same moment; the loser must give up without taking its value.
  std::thread sender([&, a = tx_a, b = tx_b] {
    for (int i = 0; i < kRounds; ++i) {
      while (round.load() != i) std::this_thread::yield();
      std::this_thread::sleep_for(50us);
      a.send(i);
      b.send(i);
      sent.store(i + 1);
    }
  });
  const int received = rt.block_on([&]() -> awaitable<int> {
    int got = 0;
    for (int i = 0; i < kRounds; ++i) {
      round.store(i);
      co_await select(rx_a.recv(), rx_b.recv());
      ++got;
      // Whatever the loser left behind, so that the next round starts empty.
      while (sent.load() != i + 1) co_await yield_now();
      while (rx_a.try_recv()) ++got;
      while (rx_b.try_recv()) ++got;
    }
    co_return got;
  }());
  sender.join();
  EXPECT_EQ(received, 2 * kRounds);
}

TEST(Select, ErrorOfTheFirstBranchToEndIsRethrown) {
  Runtime rt(2);
  error_code loser_end;
  auto failing = []() -> awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("branch failed");
  };
  EXPECT_THROW(rt.block_on(select(failing(), sleeper(1h, loser_end, 0))), std::runtime_error);
  EXPECT_EQ(loser_end, boost::asio::error::operation_aborted);
}

TEST(Select, AbortingTheTaskCancelsBothBranches) {
  Runtime rt(2);
  error_code a_end;
  error_code b_end;
  auto task = spawn(rt.executor(), select(sleeper(1h, a_end, 1), sleeper(1h, b_end, 2)));
  rt.block_on(sleep(5ms));
  task.abort();
  EXPECT_FALSE(rt.block_on(task.join()).has_value());
  EXPECT_EQ(a_end, boost::asio::error::operation_aborted);
  EXPECT_EQ(b_end, boost::asio::error::operation_aborted);
}

TEST(Timeout, GivesTheValueInTimeOrCancelsTheOperation) {
  Runtime rt(2);
  error_code fast_end;
  error_code slow_end;
  EXPECT_EQ(rt.block_on(timeout(1h, sleeper(1ms, fast_end, 5))), 5);
  EXPECT_FALSE(fast_end);
  EXPECT_EQ(rt.block_on(timeout(2ms, sleeper(1h, slow_end, 5))), std::nullopt);
  EXPECT_EQ(slow_end, boost::asio::error::operation_aborted);
  EXPECT_TRUE(rt.block_on(timeout(1h, sleep(1ms))));
  EXPECT_FALSE(rt.block_on(timeout(1ms, sleep(1h))));
}

}  // namespace
}  // namespace runtime
