/*
 * Tests a limiter that lets a fixed burst of log lines through in each interval, counts the lines
 * after that, and writes the count as one line when a later call opens a new interval. Time comes
 * from a fake clock that the tests move forward by hand through g_now, so interval edges fall
 * exactly where each test puts them.
 */
#include "shared/log_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::log::Level;

// The value fake_now returns. Each test sets it back to the epoch before building a limiter, so
// its intervals are measured from there.
shared::LogLimiter::Clock::time_point g_now{};
shared::LogLimiter::Clock::time_point fake_now() { return g_now; }

TEST(LogLimiter, FirstLinesOfAnIntervalPassThenOneLineCountsTheRest) {
  auto& logs = base::log::testing::CaptureLogger::install();
  g_now = {};
  shared::LogLimiter limit({.burst = 3, .interval = 10s}, &fake_now);
  for (int i = 0; i < 1000; ++i) limit.error("shared", "Can't decode packet from {}: {}", "198.18.0.1:5000", i);
  EXPECT_EQ(logs.messages(Level::Error), (std::vector<std::string>{"Can't decode packet from 198.18.0.1:5000: 0",
                                                                   "Can't decode packet from 198.18.0.1:5000: 1",
                                                                   "Can't decode packet from 198.18.0.1:5000: 2"}));
  // 1000 calls with a burst of 3 leave 997 calls counted but not written.
  EXPECT_EQ(limit.suppressed(), 997u);

  // Still inside the interval: nothing more.
  g_now += 9s;
  limit.error("shared", "Can't decode packet from {}: {}", "198.18.0.1:5000", 1000);
  EXPECT_EQ(logs.records().size(), 3u);

  // The next interval opens with the count, then lets lines through again.
  g_now += 2s;
  logs.clear();
  limit.error("shared", "Can't decode packet from {}: {}", "198.18.0.1:5000", 1001);
  // The count also holds the call made at 9 s, so 997 + 1 = 998. The span runs from the interval's
  // start to now, 9 + 2 = 11 s. The summary quotes the format string, not a formatted line.
  EXPECT_EQ(
      logs.messages(Level::Error),
      (std::vector<std::string>{"998 more lines like \"Can't decode packet from {}: {}\" suppressed in the last 11 s",
                                "Can't decode packet from 198.18.0.1:5000: 1001"}));
  for (const auto& r : logs.records()) EXPECT_EQ(r.target, "shared");

  // A quiet interval afterwards has nothing to report.
  g_now += 60s;
  logs.clear();
  limit.error("shared", "Can't decode packet from {}: {}", "198.18.0.1:5000", 1002);
  // The count was reset by the summary, so 60 s later only the new line is written, with no
  // summary of zero.
  EXPECT_EQ(logs.records().size(), 1u);
}

TEST(LogLimiter, FilteredLevelsAreNeitherWrittenNorCounted) {
  auto& logs = base::log::testing::CaptureLogger::install();
  // Raising the filter to Error drops warn calls before the limiter sees them, so they are not
  // counted. The level goes back to Trace at the end so later tests see every level.
  base::log::set_max_level(base::log::LevelFilter::Error);
  g_now = {};
  shared::LogLimiter limit({.burst = 1, .interval = 10s}, &fake_now);
  for (int i = 0; i < 10; ++i) limit.warn("client", "Not device source mac? {}", i);
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(limit.suppressed(), 0u);
  base::log::set_max_level(base::log::LevelFilter::Trace);
}

}  // namespace
