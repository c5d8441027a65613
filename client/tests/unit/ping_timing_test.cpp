// The ping cycles' timing with the real pauses and waits, on a virtual clock.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "client/session.hpp"
#include "data_path_fakes.hpp"

namespace {

using namespace std::chrono_literals;
using Duration = client::SessionClock::duration;

// Pings sent at virtual times; `answer(n)` gives the Pong delay of ping n
// (nullopt: never answered). Stops the cycles at the ping after the last
// one the test wants.
class ClockedLink final : public client::PingLink {
 public:
  ClockedLink(fakes::VirtualClock& clock, runtime::Sender<std::uint32_t> pongs,
              std::function<std::optional<Duration>(std::size_t)> answer, std::size_t pings)
      : clock_(clock), pongs_(std::move(pongs)), answer_(std::move(answer)), limit_(pings) {}

  std::optional<fakes::Task>* task = nullptr;
  std::vector<Duration> ping_times;
  std::vector<std::uint32_t> echoes;

  boost::asio::awaitable<bool> send_ping() override {
    const std::size_t n = ping_times.size();
    if (n == limit_) {
      (*task)->stop();
      co_return false;
    }
    ping_times.push_back(clock_.now());
    if (auto delay = answer_(n)) {
      clock_.after(*delay, [tx = pongs_, n] { tx.send(static_cast<std::uint32_t>(1000 + n)); });
    }
    co_return true;
  }
  boost::asio::awaitable<void> send_pong_echo(std::uint32_t value) override {
    echoes.push_back(value);
    co_return;
  }

 private:
  fakes::VirtualClock& clock_;
  runtime::Sender<std::uint32_t> pongs_;
  std::function<std::optional<Duration>(std::size_t)> answer_;
  std::size_t limit_;
};

struct Run {
  std::vector<Duration> ping_times;
  std::vector<std::uint32_t> echoes;
  // Status values with the virtual times they were first seen at, checked
  // just before and just after each moment in `probes`.
  std::vector<std::pair<Duration, std::vector<bool>>> seen;
};

Run run_cycles(std::function<std::optional<Duration>(std::size_t)> answer, std::size_t pings,
               std::vector<Duration> probes) {
  boost::asio::io_context ctx;
  fakes::VirtualClock clock;
  auto [pong_tx, pong_rx] = runtime::unbounded_channel<std::uint32_t>();
  auto [status_tx, status_rx] = runtime::unbounded_channel<bool>();
  ClockedLink link(clock, pong_tx, std::move(answer), pings);
  Run run;
  std::vector<bool> statuses;
  for (Duration t : probes) {
    for (Duration at : {t - 1ns, t + 1ns}) {
      clock.at(at, [&, at] {
        while (auto s = status_rx.try_recv()) statuses.push_back(*s);
        run.seen.emplace_back(at, statuses);
      });
    }
  }
  const client::PingTiming timing;  // 5 s wait, 3 s and 5 s pauses
  std::optional<fakes::Task> task;
  link.task = &task;
  task.emplace(ctx, client::run_ping_cycles(link, pong_rx, status_tx, timing, clock));
  fakes::settle(ctx);
  EXPECT_TRUE(task->ended());
  run.ping_times = link.ping_times;
  run.echoes = link.echoes;
  return run;
}

TEST(PingTiming, SilentServerReportsAFailure24SecondsInAndEvery29SecondsAfter) {
  const auto run = run_cycles([](std::size_t) { return std::nullopt; }, 9, {24s, 53s, 82s});
  // Three attempts 8 s apart (5 s wait, 3 s pause), then the 5 s pause.
  EXPECT_EQ(run.ping_times, (std::vector<Duration>{0s, 8s, 16s, 29s, 37s, 45s, 58s, 66s, 74s}));
  ASSERT_EQ(run.seen.size(), 6u);
  EXPECT_EQ(run.seen[0].second, std::vector<bool>{});
  EXPECT_EQ(run.seen[1].second, std::vector<bool>{true});
  EXPECT_EQ(run.seen[2].second, std::vector<bool>{true});
  EXPECT_EQ(run.seen[3].second, (std::vector<bool>{true, true}));
  EXPECT_EQ(run.seen[5].second, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(run.echoes.empty());
}

TEST(PingTiming, AnsweredPingsRepeatEveryFiveSecondsPlusTheAnswer) {
  // Answers 2 ms after each Ping; the second Ping's answer comes too late
  // (after 5 s) and is discarded before the retry's wait.
  auto answer = [](std::size_t n) -> std::optional<Duration> { return n == 1 ? 6s : 2ms; };
  const auto run = run_cycles(answer, 4, {2ms});
  EXPECT_EQ(run.ping_times, (std::vector<Duration>{0s, 5002ms, 13002ms, 18004ms}));
  EXPECT_EQ(run.echoes, (std::vector<std::uint32_t>{1000, 1002, 1003}));
  ASSERT_EQ(run.seen.size(), 2u);
  EXPECT_EQ(run.seen[0].second, std::vector<bool>{});
  EXPECT_EQ(run.seen[1].second, std::vector<bool>{false});
}

}  // namespace
