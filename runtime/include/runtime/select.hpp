#pragma once
// Racing two operations: select(), timeout(), and sleeps.

#include "runtime/detail/park.hpp"
#include "runtime/types.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace runtime {

namespace detail {

// A fair coin, cheap enough to toss on every select (not for secrets).
bool coin_flip();

// Strand the calling coroutine runs on, or a new one over its executor.
Strand branch_strand(const Executor& ex);

template <typename A, typename B>
struct RaceState : SingleWaiter {
  explicit RaceState(Strand s) : strand(std::move(s)) {}

  // The branch that ended first, and what it gave. Strand only.
  bool decided = false;
  std::size_t winner = 0;
  std::optional<value_t<A>> a;
  std::optional<value_t<B>> b;
  std::exception_ptr error;
  std::array<boost::asio::cancellation_signal, 2> signals;  // strand only

  std::mutex mutex;  // guards `remaining` and the parked parent
  int remaining = 2;
  Strand strand;

  bool cancelled = false;  // strand only

  void cancel_all() {
    cancelled = true;
    for (auto& s : signals) s.emit(boost::asio::cancellation_type::terminal);
  }
};

template <std::size_t I, typename T, typename State>
awaitable<void> race_branch(State* st, awaitable<T> op) {
  // The other branch ended before this one got to start.
  if (st->decided) co_return;
  bool won = false;
  try {
    // The caller was cancelled before this branch got to start.
    if (st->cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      if (!st->decided) {
        won = true;
        if constexpr (I == 0)
          st->a.emplace();
        else
          st->b.emplace();
      }
    } else {
      T value = co_await std::move(op);
      if (!st->decided) {
        won = true;
        if constexpr (I == 0)
          st->a.emplace(std::move(value));
        else
          st->b.emplace(std::move(value));
      }
    }
  } catch (...) {
    if (!st->decided) {
      won = true;
      st->error = std::current_exception();
    }
  }
  if (won) {
    st->decided = true;
    st->winner = I;
    // At once, before the other branch can run again: a receive it is
    // parked in gives up without taking anything.
    st->signals[1 - I].emit(boost::asio::cancellation_type::terminal);
  }
}

template <typename State>
void branch_done(std::shared_ptr<State> st) {
  std::optional<WakeHandler> parent;
  {
    std::lock_guard lock(st->mutex);
    if (--st->remaining == 0) parent = std::exchange(st->waiter, std::nullopt);
  }
  if (parent) wake(std::move(*parent));
  // Called from the branch's last step, which still uses its signal.
  auto strand = st->strand;
  boost::asio::post(strand, [keep = std::move(st)] {});
}

// Started from the strand's queue: spawned directly, a branch may run
// inline up to its first suspension, and one that never has to wait would
// then be resumed again before the other has started at all.
template <std::size_t I, typename T, typename State>
void start_branch(const std::shared_ptr<State>& st, awaitable<T> op) {
  boost::asio::post(st->strand, [st, op = std::move(op)]() mutable {
    boost::asio::co_spawn(
        st->strand, race_branch<I, T>(st.get(), std::move(op)),
        boost::asio::bind_cancellation_slot(st->signals[I].slot(), [st](std::exception_ptr) { branch_done(st); }));
  });
}

// Waits until both branches have ended. Cancelling the wait cancels both
// branches; it still waits for them, since they may use what the caller owns.
template <typename State>
awaitable<void> wait_branches(std::shared_ptr<State> state) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<State> st) {
        WakeHandler parked(std::move(handler));
        auto slot = parked.cancellation_slot();
        std::unique_lock lock(st->mutex);
        if (st->remaining == 0) {
          lock.unlock();
          wake(std::move(parked));
          return;
        }
        st->waiter.emplace(std::move(parked));
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(st)](boost::asio::cancellation_type_t type) {
            if (!cancels(type)) return;
            if (auto s = weak.lock()) boost::asio::dispatch(s->strand, [s] { s->cancel_all(); });
          });
        }
      },
      boost::asio::use_awaitable, std::move(state));
}

// Runs both; `b_first` starts b before a. Ends with the first to finish
// after the other has been cancelled and has unwound.
template <typename A, typename B>
awaitable<std::variant<value_t<A>, value_t<B>>> race(awaitable<A> a, awaitable<B> b, bool b_first) {
  using State = RaceState<A, B>;
  // Once branches run they may use what the caller owns: from here on the
  // caller must not leave before both have ended, so a cancellation that is
  // already pending is honoured now.
  co_await throw_if_cancelled();
  auto st = std::make_shared<State>(branch_strand(co_await boost::asio::this_coro::executor));
  if (b_first) {
    start_branch<1, B>(st, std::move(b));
    start_branch<0, A>(st, std::move(a));
  } else {
    start_branch<0, A>(st, std::move(a));
    start_branch<1, B>(st, std::move(b));
  }
  co_await wait_branches(st);
  // Both branches are done: nothing else touches the state now.
  if (st->error) std::rethrow_exception(st->error);
  if (st->winner == 0) {
    co_return std::variant<value_t<A>, value_t<B>>(std::in_place_index<0>, std::move(*st->a));
  }
  co_return std::variant<value_t<A>, value_t<B>>(std::in_place_index<1>, std::move(*st->b));
}

}  // namespace detail

// Runs `a` and `b` together and completes with the first to finish (index 0
// for a, 1 for b; void branches give std::monostate). The other is cancelled
// where it stands and awaited before select returns. Which branch starts
// first is drawn at random on every call, so a branch that is always ready
// cannot starve the other. An exception from the first branch to end is
// rethrown.
template <typename A, typename B>
awaitable<std::variant<value_t<A>, value_t<B>>> select(awaitable<A> a, awaitable<B> b) {
  return detail::race<A, B>(std::move(a), std::move(b), detail::coin_flip());
}

// Like select(), with `a` always started first.
template <typename A, typename B>
awaitable<std::variant<value_t<A>, value_t<B>>> select_biased(awaitable<A> a, awaitable<B> b) {
  return detail::race<A, B>(std::move(a), std::move(b), false);
}

template <typename Rep, typename Period>
awaitable<void> sleep(std::chrono::duration<Rep, Period> duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::ceil<std::chrono::steady_clock::duration>(duration));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Lets other work on this executor run before going on: a loop that never
// has to wait calls it between its steps. Throws operation_aborted when the
// caller was cancelled meanwhile (for example it lost a select).
inline awaitable<void> yield_now() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_await detail::throw_if_cancelled();
}

// `op`'s result, or nullopt when `duration` ran out first (then `op` has
// been cancelled). For a void `op`: true when it finished in time.
template <typename T, typename Rep, typename Period>
awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> timeout(
    std::chrono::duration<Rep, Period> duration, awaitable<T> op) {
  auto result = co_await detail::race<T, void>(std::move(op), sleep(duration), false);
  if constexpr (std::is_void_v<T>) {
    co_return result.index() == 0;
  } else {
    if (result.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(result)));
  }
}

}  // namespace runtime
