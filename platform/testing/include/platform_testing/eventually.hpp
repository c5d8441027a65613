#pragma once
// Bounded waits for a condition that another thread makes true. The bound is
// a failure limit for what happens at once unless the code is wrong.

#include <chrono>
#include <thread>

namespace platform::testing {

inline constexpr std::chrono::seconds kPatience{30};
inline constexpr std::chrono::milliseconds kPollInterval{5};

// Whether `done` held within kPatience, checked every kPollInterval.
template <typename Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace platform::testing
