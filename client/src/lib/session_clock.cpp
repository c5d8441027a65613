/*
 * Supplies the SessionClock backed by the runtime's real timers; steady_session_clock gives every
 * caller one function-local static instance.
 */
#include "client/session_clock.hpp"

#include "runtime/select.hpp"

namespace client {

namespace {

class SteadySessionClock final : public SessionClock {
 public:
  boost::asio::awaitable<void> sleep(duration pause) override { co_await runtime::sleep(pause); }

  boost::asio::awaitable<std::optional<std::uint32_t>> receive_within(runtime::Receiver<std::uint32_t>& values,
                                                                      duration wait) override {
    auto value = co_await runtime::timeout(wait, values.recv());
    // Only a value that arrived in time is returned; a timeout and an empty receive both give
    // nullopt.
    if (value && *value) co_return **value;
    co_return std::nullopt;
  }
};

}  // namespace

SessionClock& steady_session_clock() {
  static SteadySessionClock clock;
  return clock;
}

}  // namespace client
