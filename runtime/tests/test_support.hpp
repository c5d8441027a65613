#pragma once

#include "runtime/runtime.hpp"

#include <chrono>
#include <functional>

namespace runtime::testing {

// Polls `done` every millisecond (a condition that another thread makes
// true) for at most ten seconds; false when it never became true.
inline awaitable<bool> eventually(std::function<bool()> done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

}  // namespace runtime::testing
