/*
 * Death tests run each panic in a child process and match its SIGABRT end and its standard error
 * against a regular expression.
 */
#include "base/panic.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace {

TEST(PanicDeathTest, RunsHookChainNewestFirstThenEndsAtOnce) {
  EXPECT_EXIT(
      {
        base::set_panic_hook(
            [](const base::PanicInfo& info) { std::fprintf(stderr, "first:%s\n", info.message.c_str()); });
        auto previous = base::take_panic_hook();
        base::set_panic_hook([previous](const base::PanicInfo& info) {
          // The pipe is escaped in the expected pattern, which shows that the newer hook runs
          // first and then the taken one.
          std::fprintf(stderr, "second:%s|", info.message.c_str());
          previous(info);
        });
        base::panicf("boom {}", 7);
      },
      testing::KilledBySignal(SIGABRT), "second:boom 7\\|first:boom 7");
}

// The exception escapes the thread function, so std::terminate calls the installed handler, which
// reports it through the hook.
TEST(PanicDeathTest, UncaughtExceptionGoesThroughTheHook) {
  EXPECT_EXIT(
      {
        base::set_panic_hook(
            [](const base::PanicInfo& info) { std::fprintf(stderr, "hook:%s\n", info.message.c_str()); });
        // An exception that leaves a thread's function reaches std::terminate.
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      testing::KilledBySignal(SIGABRT), "hook:uncaught exception: escaped");
}

TEST(Panic, DescriptionNamesLocation) {
  base::PanicInfo info{"msg", std::source_location::current()};
  EXPECT_TRUE(info.description().starts_with("panicked at "));
  EXPECT_TRUE(info.description().ends_with(":\nmsg"));
  // Frame indices are printed with {:4}, so frame 0 appears as "0:".
  EXPECT_NE(base::capture_backtrace().find("0:"), std::string::npos);
}

}  // namespace
