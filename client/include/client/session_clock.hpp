#pragma once
// Time as a session's data path sees it: the pauses of the ping cycles,
// the wait for a Pong and a pump's back-off. Tests put a virtual clock in
// its place, so that timing is checked without sleeping.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/channel.hpp"

namespace client {

class SessionClock {
 public:
  using duration = std::chrono::steady_clock::duration;

  virtual ~SessionClock() = default;
  virtual boost::asio::awaitable<void> sleep(duration pause) = 0;
  // The next value of `values`; nullopt once `wait` has passed first or the
  // channel is closed.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> receive_within(runtime::Receiver<std::uint32_t>& values,
                                                                              duration wait) = 0;
};

// The steady clock, with timers on the calling task's executor.
SessionClock& steady_session_clock();

}  // namespace client
