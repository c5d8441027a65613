#pragma once

#include "platform_testing/eventually.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <functional>

namespace runtime::testing {

// platform::testing::eventually for a coroutine: polls `done` (a condition
// that another thread makes true) with the same bound and interval, sleeping
// on the runtime in between; false when it never became true.
inline awaitable<bool> eventually(std::function<bool()> done) {
  const auto deadline = std::chrono::steady_clock::now() + platform::testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep(platform::testing::kPollInterval);
  }
  co_return true;
}

}  // namespace runtime::testing
