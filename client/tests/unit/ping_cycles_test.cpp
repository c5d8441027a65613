// Table rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "client/session.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"

namespace {

using namespace std::chrono_literals;
using base::log::Level;

// Short waits: the cycle's logic, not its clock, is under test.
const client::PingTiming kFast{200ms, 5ms, 5ms};

// Each entry scripts one call to send_ping, in order.
struct PingScript {
  bool send_fails = false;
  std::optional<std::uint32_t> instant;  // already queued when the send returns
  std::optional<std::uint32_t> answer;   // arrives a moment after the Ping
  std::optional<std::uint32_t> late;     // arrives right after the answer
};

// Each send_ping consumes the next script step. Once the script is exhausted, the link signals
// done and sleeps, so the select in run_script ends on done and not on the cycles.
class ScriptedLink final : public client::PingLink {
 public:
  ScriptedLink(std::vector<PingScript> script, std::optional<runtime::Sender<std::uint32_t>> pongs,
               runtime::Sender<bool> done)
      : script_(std::move(script)), pongs_(std::move(pongs)), done_(std::move(done)) {}

  boost::asio::awaitable<bool> send_ping() override {
    // Every call is counted, including the one past the end of the script.
    const std::size_t n = pings_++;
    if (n >= script_.size()) {
      done_.send(true);
      co_await runtime::sleep(1h);  // the test ends here
      co_return false;
    }
    const PingScript& step = script_[n];
    // A failed send returns false, and no Pong arrives for it.
    if (step.send_fails) co_return false;
    if (step.instant && pongs_) pongs_->send(*step.instant);
    if (step.answer && pongs_) {
      // A detached task sends the answer 2 ms after the Ping, then sends the late value, if one is
      // set, right after it.
      runtime::spawn_detached(co_await runtime::current_executor(),
                              [](auto tx, auto answer, auto late) -> runtime::awaitable<void> {
                                co_await runtime::sleep(2ms);
                                tx.send(answer);
                                if (late) tx.send(*late);
                              }(*pongs_, *step.answer, step.late));
    }
    co_return true;
  }

  boost::asio::awaitable<void> send_pong_echo(std::uint32_t value) override {
    // Every recorded echo is guarded by mutex_, and echoes() copies the list under the same lock.
    std::lock_guard lock(mutex_);
    echoes_.push_back(value);
    co_return;
  }

  std::vector<std::uint32_t> echoes() const {
    std::lock_guard lock(mutex_);
    return echoes_;
  }
  std::size_t pings() const { return pings_; }

 private:
  std::vector<PingScript> script_;
  std::optional<runtime::Sender<std::uint32_t>> pongs_;
  runtime::Sender<bool> done_;
  std::atomic<std::size_t> pings_{0};
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> echoes_;
};

// Holds the collected result of one scripted run: the reported statuses, the echoed values, the
// Ping count and the number of each log line.
struct Outcome {
  std::vector<bool> statuses;
  std::vector<std::uint32_t> echoes;
  std::size_t pings = 0;
  std::size_t retry_lines = 0;
  std::size_t lost_lines = 0;
};

// Runs the cycles through the whole script, then collects what they did.
Outcome run_script(std::vector<PingScript> script, bool pong_channel_open = true) {
  auto& logs = base::log::testing::CaptureLogger::install();
  runtime::Runtime rt(1);
  auto [pong_tx, pong_rx] = runtime::unbounded_channel<std::uint32_t>();
  auto [status_tx, status_rx] = runtime::unbounded_channel<bool>();
  auto [done_tx, done_rx] = runtime::unbounded_channel<bool>();
  std::optional<runtime::Sender<std::uint32_t>> link_pongs;
  // When the channel is to be closed, the link receives no sender. Dropping pong_tx on the next
  // line then leaves pong_rx without any sender.
  if (pong_channel_open) link_pongs = pong_tx;
  { auto gone = std::move(pong_tx); }
  ScriptedLink link(std::move(script), std::move(link_pongs), std::move(done_tx));

  rt.block_on([](client::PingLink& l, runtime::Receiver<std::uint32_t>& pongs, runtime::Sender<bool>& status,
                 runtime::Receiver<bool>& done) -> runtime::awaitable<void> {
    // The select finishes as soon as either the cycles end or done receives a value.
    co_await runtime::select(client::run_ping_cycles(l, pongs, status, kFast), done.recv());
  }(link, pong_rx, status_tx, done_rx));

  Outcome out;
  while (auto s = status_rx.try_recv()) out.statuses.push_back(*s);
  out.echoes = link.echoes();
  // The extra call that only signals done is not counted as a Ping.
  out.pings = link.pings() - 1;  // the last one only ends the test
  for (const auto& r : logs.records()) {
    if (r.target != "client") continue;
    // Only exact messages logged under the client target are counted.
    if (r.level == Level::Info && r.message == "Ping failed, retrying in 3 seconds") ++out.retry_lines;
    if (r.level == Level::Warn &&
        r.message == "Ping failed after 3 re-tries, we have probably lost connection to the server")
      ++out.lost_lines;
  }
  return out;
}

TEST(PingCycles, AnsweredCyclesReportTheFirstSuccessOnceAndEchoEveryValue) {
  auto out = run_script({{.answer = 7}, {.answer = 4294967295u}, {.answer = 7}});
  // A status of true means a cycle failed. false is reported once, for the first success only.
  EXPECT_EQ(out.statuses, (std::vector<bool>{false}));
  EXPECT_EQ(out.echoes, (std::vector<std::uint32_t>{7, 4294967295u, 7}));
  EXPECT_EQ(out.pings, 3u);  // one Ping per answered cycle
  EXPECT_EQ(out.retry_lines, 0u);
  EXPECT_EQ(out.lost_lines, 0u);
}

TEST(PingCycles, SilentServerFailsEveryCycleAfterThreeAttempts) {
  // Six silent steps form two cycles of three attempts each.
  auto out = run_script(std::vector<PingScript>(6));
  EXPECT_EQ(out.statuses, (std::vector<bool>{true, true}));
  EXPECT_TRUE(out.echoes.empty());
  // A retry line follows every attempt, and a lost line follows every failed cycle.
  EXPECT_EQ(out.retry_lines, 6u);  // after every attempt, the third included
  EXPECT_EQ(out.lost_lines, 2u);
}

TEST(PingCycles, FailedCyclesAroundAnAnsweredOne) {
  // Cycle 1 fails; cycle 2 is answered at its second attempt; cycle 3 fails.
  auto out = run_script({{}, {}, {}, {}, {.answer = 9}, {}, {}, {}});
  EXPECT_EQ(out.statuses, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(out.echoes, (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(out.retry_lines, 3u + 1u + 3u);
  EXPECT_EQ(out.lost_lines, 2u);
}

TEST(PingCycles, LateAnswerNeverCountsForTheNextPing) {
  // A second value for the first Ping waits in the channel until the next
  // Ping goes out, and is discarded unseen.
  auto out = run_script({{.answer = 111, .late = 222}, {.answer = 333}});
  // Both answers are echoed, and the late 222 is neither echoed nor taken as the answer to the
  // second Ping.
  EXPECT_EQ(out.echoes, (std::vector<std::uint32_t>{111, 333}));
  EXPECT_EQ(out.statuses, (std::vector<bool>{false}));
  EXPECT_EQ(out.retry_lines, 0u);
}

TEST(PingCycles, AnAnswerThatComesWhileThePingIsSentCounts) {
  // A Pong already queued when send_ping returns answers that Ping.
  auto out = run_script({{.instant = 5}, {.instant = 6}});
  EXPECT_EQ(out.echoes, (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(out.statuses, (std::vector<bool>{false}));
  EXPECT_EQ(out.retry_lines, 0u);
}

TEST(PingCycles, FailedSendsAndAClosedPongChannelFailTheAttempt) {
  // Two failed sends are two failed attempts with a retry line each, and the third attempt is
  // answered within the same cycle.
  auto failed_sends = run_script({{.send_fails = true}, {.send_fails = true}, {.answer = 5}});
  EXPECT_EQ(failed_sends.statuses, (std::vector<bool>{false}));
  EXPECT_EQ(failed_sends.retry_lines, 2u);

  // The server-to-adapter pump has ended: every attempt fails at once.
  auto closed = run_script({{.answer = 1}, {.answer = 1}, {.answer = 1}, {}, {}, {}}, false);
  EXPECT_EQ(closed.statuses, (std::vector<bool>{true, true}));
  EXPECT_TRUE(closed.echoes.empty());
  EXPECT_EQ(closed.retry_lines, 6u);
}

// A status of true is reported as PingFailed and false as FirstPingSucceeded, and the profile
// starts once, after the success. When a report fails to send, the loop logs an error and stops,
// and nothing is reported or started.
TEST(StatusLoop, ReportsToTheAppAndStartsTheProfileAfterTheFirstSuccess) {
  auto& logs = base::log::testing::CaptureLogger::install();
  runtime::Runtime rt(1);
  constexpr auto kSucceeded = client::SessionReport::FirstPingSucceeded;
  constexpr auto kFailed = client::SessionReport::PingFailed;
  struct Case {
    std::vector<bool> statuses;
    std::optional<std::size_t> fail_at;  // the report whose send fails
    std::vector<client::SessionReport> reported;
    int profiles;
    std::string error_line;
  };
  const std::vector<Case> cases = {
      {{true, false, true}, std::nullopt, {kFailed, kSucceeded, kFailed}, 1, ""},
      {{false}, std::nullopt, {kSucceeded}, 1, ""},
      {{true, true}, 0, {}, 0, "Can't serialize `ToAppMessages::StatusReportVpnPingFailed`: Disconnected"},
      {{false, true}, 0, {}, 0, "Can't serialize `ToAppMessages::StatusReportFirsPingSucceed`: Disconnected"},
  };
  for (const auto& c : cases) {
    // The capture is cleared for each case, so each error-line check sees only that case's
    // records.
    logs.clear();
    auto [tx, rx] = runtime::unbounded_channel<bool>();
    for (bool s : c.statuses) tx.send(s);
    { auto gone = std::move(tx); }
    std::vector<client::SessionReport> reported;
    std::size_t attempts = 0;
    int profiles = 0;
    client::ReportSender send = [&](client::SessionReport r) -> std::expected<void, base::Error> {
      // fail_at indexes the send attempts, so 0 fails the very first report.
      if (c.fail_at && attempts++ == *c.fail_at) return std::unexpected(base::Error("Disconnected"));
      reported.push_back(r);
      return {};
    };
    std::function<void()> profile = [&] { ++profiles; };
    rt.block_on(client::run_status_loop(rx, send, profile));
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(profiles, c.profiles);
    if (!c.error_line.empty()) {
      EXPECT_TRUE(logs.contains(Level::Error, "client", c.error_line));
    }
  }
}

}  // namespace
