#pragma once
// Work for the GTK main loop from any thread. Jobs run in the order they
// were posted, from an idle source on the main thread; once the loop has
// ended, queued and later jobs are dropped and every waiter is told.

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/error.hpp"

namespace shell::gtk {

inline constexpr const char* kLoopEnded = "The event loop has ended";

class MainLoop : public std::enable_shared_from_this<MainLoop> {
 public:
  using Job = std::function<void()>;

  // Completes one wait() exactly once, from the main thread (later
  // completions are dropped).
  template <typename T>
  class Reply {
   public:
    void operator()(std::expected<T, Error> value) const {
      {
        std::lock_guard lock(loop_->mutex_);
        if (slot_->has_value()) return;
        slot_->emplace(std::move(value));
      }
      loop_->cv_.notify_all();
    }

   private:
    friend class MainLoop;
    std::shared_ptr<MainLoop> loop_;
    std::shared_ptr<std::optional<std::expected<T, Error>>> slot_;
  };

  // The calling thread is the main thread.
  static std::shared_ptr<MainLoop> create();

  bool on_main_thread() const { return std::this_thread::get_id() == main_; }
  // False (the job dropped) when the loop has ended.
  bool post(Job job);
  // Drops the queued jobs and wakes every waiter. Main thread.
  void end();
  bool ended() const;

  // Runs `start` on the main thread and waits until it (or what it starts)
  // completes the reply, or the loop ends. Not on the main thread.
  template <typename T>
  std::expected<T, Error> wait(std::function<void(Reply<T>)> start) {
    if (ended()) return std::unexpected(Error(kLoopEnded));
    if (on_main_thread()) return std::unexpected(Error("This request would block the main thread"));
    Reply<T> reply;
    reply.loop_ = shared_from_this();
    reply.slot_ = std::make_shared<std::optional<std::expected<T, Error>>>();
    auto slot = reply.slot_;
    if (!post([start = std::move(start), reply] { start(reply); })) return std::unexpected(Error(kLoopEnded));
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return slot->has_value() || ended_; });
    if (!slot->has_value()) return std::unexpected(Error(kLoopEnded));
    return std::move(**slot);
  }

  // Runs `fn` on the main thread: at once there, else posted and waited for.
  template <typename T>
  std::expected<T, Error> call(std::function<std::expected<T, Error>()> fn) {
    if (ended()) return std::unexpected(Error(kLoopEnded));
    if (on_main_thread()) return fn();
    return wait<T>([fn = std::move(fn)](Reply<T> reply) { reply(fn()); });
  }

 private:
  MainLoop() : main_(std::this_thread::get_id()) {}
  void run_jobs();

  const std::thread::id main_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool scheduled_ = false;
  bool ended_ = false;
};

}  // namespace shell::gtk
