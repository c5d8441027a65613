/*
 * Death tests run each panic in a child process that must die by SIGABRT, and match its stderr. A
 * direct call checks the record's contents and the chaining.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "process_entry/panic_hook.hpp"

namespace {

// Prints what the capture logger holds, so that the death test can see it.
class PrintingLogger final : public base::log::Logger {
 public:
  // Prints each message only through its first line feed, so backtraces stay out of the matched
  // text; a message without one prints nothing, since npos + 1 wraps to 0.
  bool enabled(base::log::Level, std::string_view) const override { return true; }
  void log(const base::log::Record& r) override {
    std::string line = "[" + std::string(r.target) + "|" + std::string(base::log::level_name(r.level)) + "] " +
                       std::string(r.message).substr(0, std::string(r.message).find('\n') + 1);
    std::fputs(line.c_str(), stderr);
  }
};

// The first hook is installed before any logger exists, yet both links log because the check
// happens at panic time. The result is two records, newest first, then the default hook's report.
TEST(PanicHookDeathTest, LogsOncePerInstallationNewestFirstThenTheDefaultHook) {
  EXPECT_EXIT(
      {
        process_entry::install_panic_hook();
        base::log::set_logger(std::make_unique<PrintingLogger>());
        base::log::set_max_level(base::log::LevelFilter::Info);
        process_entry::install_panic_hook();
        std::thread([] { base::panic("boom"); }).join();
      },
      testing::KilledBySignal(SIGABRT),
      "\\[quarro_lan_client\\|ERROR\\] Panic: panicked at .*\n"
      "\\[quarro_lan_client\\|ERROR\\] Panic: panicked at .*\n"
      "thread [0-9]+ panicked at .*\nboom");
}

// The pattern is anchored, so any logged line would make it fail.
TEST(PanicHookDeathTest, WithoutALoggerOnlyTheDefaultHookReports) {
  EXPECT_EXIT(
      {
        process_entry::install_panic_hook();
        base::panic("no logger here");
      },
      testing::KilledBySignal(SIGABRT), "^thread [0-9]+ panicked at [^\n]*\nno logger here\n$");
}

// An installed logger at level Off must still produce no record.
TEST(PanicHookDeathTest, LogLevelOffSuppressesTheRecord) {
  EXPECT_EXIT(
      {
        base::log::set_logger(std::make_unique<PrintingLogger>());
        base::log::set_max_level(base::log::LevelFilter::Off);
        process_entry::install_panic_hook();
        base::panic("quiet");
      },
      testing::KilledBySignal(SIGABRT), "^thread [0-9]+ panicked at [^\n]*\nquiet\n$");
}

// No real panic here: the previous hook is a lambda that confirms it received the same info.
TEST(PanicHook, RecordCarriesDescriptionAndBacktrace) {
  auto& capture = base::log::testing::CaptureLogger::install();
  bool chained = false;
  base::PanicInfo info{"the message", std::source_location::current()};
  process_entry::log_panic_and_chain(info, [&](const base::PanicInfo& i) { chained = i.message == "the message"; });
  auto errors = capture.messages(base::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Panic: " + info.description() + "\n")) << errors[0];
  // "0: " is taken as the mark of the backtrace's first frame.
  EXPECT_NE(errors[0].find("0: "), std::string::npos);  // the backtrace's first frame
  EXPECT_TRUE(capture.contains(base::log::Level::Error, "quarro_lan_client", errors[0]));
  EXPECT_TRUE(chained);
}

}  // namespace
