/*
 * Tests gating, escaping and single installation against the one capture logger the whole binary
 * shares; each test reinstalls it to reset the level and clear the records.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {
using base::log::Level;
using base::log::LevelFilter;

struct Counting {
  int formatted = 0;
};
struct CountOnFormat {
  Counting* counter;
};
}  // namespace

template <>
struct fmt::formatter<CountOnFormat> : fmt::formatter<int> {
  auto format(CountOnFormat c, format_context& ctx) const {
    // Counts each time the argument is actually formatted, so a test can show that a filtered
    // record never reached fmt.
    return fmt::formatter<int>::format(++c.counter->formatted, ctx);
  }
};

namespace {

TEST(Log, MaxLevelGatesFormattingAndDispatch) {
  auto& capture = base::log::testing::CaptureLogger::install(LevelFilter::Info);
  Counting counter;
  base::log::debug("client", "never {}", CountOnFormat{&counter});
  base::log::info("client", "shown {}", CountOnFormat{&counter});
  // Only the Info call formatted its argument; the Debug call stopped at the level check.
  EXPECT_EQ(counter.formatted, 1);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "shown 1");
  EXPECT_EQ(records[0].target, "client");
  EXPECT_EQ(records[0].level, Level::Info);
}

TEST(Log, ControlCharactersAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"plain text, é and 你好 \\ stay", "plain text, é and 你好 \\ stay"},
      {"one\ntwo\r\nthree\tfour", "one\\ntwo\\r\\nthree\\tfour"},
      {std::string("nul\0 esc\x1b del\x7f", 14), "nul\\u{0} esc\\u{1b} del\\u{7f}"},
      {"next line \u0085 and \u009f", "next line \\u{85} and \\u{9f}"},
      {"\xc2", "\xc2"},
  };
  // The explicit length of 14 keeps the NUL in its row; the last row shows a lone C2 left
  // unchanged.
  for (const auto& [message, line] : rows) EXPECT_EQ(base::log::escape_controls(message), line) << message;
}

TEST(Log, SecondLoggerIsRefused) {
  base::log::testing::CaptureLogger::install();
  struct Null : base::log::Logger {
    bool enabled(Level, std::string_view) const override { return true; }
    void log(const base::log::Record&) override {}
  };
  // Refused because install already placed the capture logger in this process.
  EXPECT_FALSE(base::log::set_logger(std::make_unique<Null>()));
  EXPECT_EQ(base::log::level_name(Level::Warn), "WARN");
}

}  // namespace
