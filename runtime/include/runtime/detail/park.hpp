#pragma once
// Parking a coroutine until another thread wakes it, with asio cancellation.
//
// A waitable state keeps parked handlers under its own std::mutex. A wake
// never runs the waiter inline: it is posted to the waiter's executor, so a
// sender on a foreign thread never runs coroutine code.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime::detail {

// A parked coroutine's completion handler with its executor (kept as an
// I/O executor, which can be posted to without ever running inline).
class WakeHandler {
 public:
  template <typename Handler>
  explicit WakeHandler(Handler&& handler)
      : executor_(boost::asio::get_associated_executor(handler)), handler_(std::forward<Handler>(handler)) {}

  // Resumes the waiter on its own executor (never inline).
  void wake(boost::system::error_code ec) && {
    boost::asio::post(executor_, [h = std::move(handler_), ec]() mutable {
      // The canceller installed at park time refers to this wait and must
      // not outlive it; this runs on the waiter's executor, where emits happen.
      auto slot = boost::asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

  // Where a canceller for this wait goes. It must be taken from the wrapped
  // handler: the wrapper puts its own cancellation state into the slot of
  // the handler it wraps.
  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler_;
};

inline void wake(WakeHandler handler, boost::system::error_code ec = {}) { std::move(handler).wake(ec); }

inline bool cancels(boost::asio::cancellation_type_t type) {
  using boost::asio::cancellation_type;
  return (type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) !=
         cancellation_type::none;
}

// Throws operation_aborted when the calling coroutine has been cancelled.
// Called after a wake-up and before anything is taken from a queue, so that
// a cancelled receive (for example the losing branch of a select) consumes
// nothing.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

// Parks the calling coroutine on `state` until it is woken.
//
// State provides `std::mutex mutex`, `std::uint64_t park_locked(WakeHandler&&)`
// and `std::optional<WakeHandler> unpark_locked(std::uint64_t key)`.
// `ready()` runs under the state's lock first: when it returns true the wait
// completes at once (it may also take what it found, e.g. acquire a lock).
// Completes with operation_aborted (thrown in the coroutine) when cancelled
// while parked.
template <typename State, typename Ready>
boost::asio::awaitable<void> park(std::shared_ptr<State> state, Ready ready) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<State> st, Ready is_ready) {
        WakeHandler parked(std::move(handler));
        auto slot = parked.cancellation_slot();
        std::unique_lock lock(st->mutex);
        if (is_ready()) {
          lock.unlock();
          wake(std::move(parked));
          return;
        }
        const std::uint64_t key = st->park_locked(std::move(parked));
        // Installed under the lock: emits come from this coroutine's own
        // executor, wakes from anywhere; the lock orders the two.
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(st), key](boost::asio::cancellation_type_t type) {
            if (!cancels(type)) return;
            auto s = weak.lock();
            if (!s) return;
            std::optional<WakeHandler> waiting;
            {
              std::lock_guard inner(s->mutex);
              waiting = s->unpark_locked(key);
            }
            if (waiting) wake(std::move(*waiting), boost::asio::error::operation_aborted);
          });
        }
      },
      boost::asio::use_awaitable, std::move(state), std::move(ready));
}

// A state with room for one parked waiter.
struct SingleWaiter {
  std::optional<WakeHandler> waiter;

  std::uint64_t park_locked(WakeHandler&& h) {
    waiter.emplace(std::move(h));
    return 0;
  }
  std::optional<WakeHandler> unpark_locked(std::uint64_t) { return std::exchange(waiter, std::nullopt); }
};

}  // namespace runtime::detail
