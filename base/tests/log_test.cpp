#include "base/log.hpp"

#include <gtest/gtest.h>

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
    return fmt::formatter<int>::format(++c.counter->formatted, ctx);
  }
};

namespace {

TEST(Log, MaxLevelGatesFormattingAndDispatch) {
  auto& capture = base::log::testing::CaptureLogger::install(LevelFilter::Info);
  Counting counter;
  base::log::debug("client", "never {}", CountOnFormat{&counter});
  base::log::info("client", "shown {}", CountOnFormat{&counter});
  EXPECT_EQ(counter.formatted, 1);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "shown 1");
  EXPECT_EQ(records[0].target, "client");
  EXPECT_EQ(records[0].level, Level::Info);
}

TEST(Log, SecondLoggerIsRefused) {
  base::log::testing::CaptureLogger::install();
  struct Null : base::log::Logger {
    bool enabled(Level, std::string_view) const override { return true; }
    void log(const base::log::Record&) override {}
  };
  EXPECT_FALSE(base::log::set_logger(std::make_unique<Null>()));
  EXPECT_EQ(base::log::level_name(Level::Warn), "WARN");
}

}  // namespace
