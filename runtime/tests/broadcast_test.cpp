/*
 * Tests the broadcast channel. Each receiver reads every value in order. A receiver more than
 * capacity behind is told how many values it lost and resumes at the oldest kept value. Closing
 * shows only after the remaining values. drain turns try_recv results into strings so whole
 * sequences compare at once.
 */
#include "runtime/runtime.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Drains what try_recv() reports, as text: values, "lag:N", "closed".
template <typename T>
std::vector<std::string> drain(BroadcastReceiver<T>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.is_empty()) return out;
    if (r.is_closed()) {
      out.push_back("closed");
      return out;
    }
    out.push_back(r.is_lagged() ? "lag:" + std::to_string(r.lagged()) : std::to_string(r.value()));
  }
}

// Worked case: capacity 4 with ten sends keeps 6 to 9, so the receiver first sees lag:6 for 0 to
// 5. With capacity 1 and three sends, only 2 remains, after lag:2.
TEST(Broadcast, LaggingReceiverLosesTheOldestAndIsToldHowMany) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {4, 3, {"0", "1", "2", "closed"}},
      {4, 4, {"0", "1", "2", "3", "closed"}},
      {4, 5, {"lag:1", "1", "2", "3", "4", "closed"}},
      {4, 10, {"lag:6", "6", "7", "8", "9", "closed"}},
      {1, 3, {"lag:2", "2", "closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
    { auto gone = std::move(tx); }
    EXPECT_EQ(drain(rx), c.seen);
  }
}

TEST(Broadcast, AwaitedReceiveReportsLagThenValuesThenClosed) {
  Runtime rt(2);
  auto [tx, rx] = broadcast<int>(2);
  for (int i = 0; i < 5; ++i) tx.send(i);
  // Capacity 2 with five sends keeps 3 and 4, so the first recv reports a lag of 3. After the
  // close, 4 still arrives and closed repeats.
  auto r = rt.block_on(rx.recv());
  ASSERT_TRUE(r.is_lagged());
  EXPECT_EQ(r.lagged(), 3u);
  EXPECT_EQ(rt.block_on(rx.recv()).value(), 3);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rt.block_on(rx.recv()).value(), 4);
  EXPECT_TRUE(rt.block_on(rx.recv()).is_closed());
  EXPECT_TRUE(rt.block_on(rx.recv()).is_closed());
}

TEST(Broadcast, NewReceiversStartAtTheNewestValue) {
  auto [tx, rx] = broadcast<int>(8);
  tx.send(1);
  tx.send(2);
  // Both new receivers start past the values already sent, so each sees only 3.
  auto later = rx.resubscribe();
  auto from_sender = tx.subscribe();
  tx.send(3);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(drain(later), (std::vector<std::string>{"3"}));
  EXPECT_EQ(drain(from_sender), (std::vector<std::string>{"3"}));
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Broadcast, SendWithoutReceiversFails) {
  auto [tx, rx] = broadcast<int>(2);
  { auto gone = std::move(rx); }
  // With no receiver left the send fails, but a fresh subscribe makes sends succeed again.
  EXPECT_FALSE(tx.send(1));
  auto rx2 = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(drain(rx2), (std::vector<std::string>{"2"}));
}

TEST(Broadcast, EveryParkedReceiverSeesValuesSentFromAForeignThread) {
  Runtime rt(4);
  auto [tx, rx] = broadcast<int>(64);
  std::vector<JoinHandle<int>> sums;
  for (int i = 0; i < 3; ++i) {
    sums.push_back(spawn(rt.executor(), [](BroadcastReceiver<int> r) -> awaitable<int> {
      int sum = 0;
      for (;;) {
        auto v = co_await r.recv();
        if (v.is_closed()) co_return sum;
        if (v.is_lagged()) co_return -1;
        sum += v.value();
      }
    }(i == 0 ? std::move(rx) : tx.subscribe())));
  }
  rt.block_on(sleep(5ms));
  std::thread([t = std::move(tx)]() mutable {
    for (int i = 1; i <= 50; ++i) {
      t.send(i);
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    auto gone = std::move(t);
  }).join();
  // The sum of 1 to 50 is 1275; a receiver that lagged returns -1 and fails the check.
  for (auto& h : sums) EXPECT_EQ(rt.block_on(h.join()), 1275);
}

}  // namespace
}  // namespace runtime
