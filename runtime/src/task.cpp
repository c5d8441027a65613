/*
 * Tracks spawned tasks. Each TaskCore runs on its own strand over the base executor and is
 * recorded by weak reference in the TaskRegistry service of that executor's context, which
 * shutdown uses to abort everything. abort only sets a flag and posts a terminal cancellation onto
 * the strand. complete sorts how the task ended, wakes a joiner and blocking waiters, and
 * deregisters the task. SpawnTarget lets a context driven by a caller's own thread send spawns
 * elsewhere through base_executor.
 */
#include "runtime/task.hpp"

#include "base/panic.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <exception>
#include <mutex>

namespace runtime {

namespace {

// Where spawns from a context that a caller's thread runs go.
class SpawnTarget : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit SpawnTarget(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  void set(const Executor& to) {
    std::lock_guard lock(mutex_);
    target_ = to;
  }
  Executor get() const {
    std::lock_guard lock(mutex_);
    return target_;
  }

 private:
  void shutdown() override {}

  mutable std::mutex mutex_;
  Executor target_;
};

}  // namespace

// Unwraps either strand type to its inner executor. It returns the redirect target if that inner
// context has a SpawnTarget, and the inner executor otherwise.
Executor base_executor(const Executor& ex) {
  Executor inner = ex;
  if (const auto* s = ex.target<Strand>()) {
    inner = s->get_inner_executor();
  } else if (const auto* s2 = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    inner = s2->get_inner_executor();
  }
  auto& context = boost::asio::query(inner, boost::asio::execution::context);
  if (boost::asio::has_service<SpawnTarget>(context)) return boost::asio::use_service<SpawnTarget>(context).get();
  return inner;
}

namespace detail {

boost::asio::io_context& this_thread_context() {
  thread_local boost::asio::io_context here(1);
  return here;
}

void send_spawns_to(boost::asio::execution_context& here, const Executor& target) {
  boost::asio::use_service<SpawnTarget>(here).set(target);
}

// The registry comes from the context under the strand, so a task redirected by base_executor
// registers with the context it actually runs on.
TaskCore::TaskCore(const Executor& ex)
    : strand_(boost::asio::make_strand(base_executor(ex))),
      registry_(&boost::asio::use_service<TaskRegistry>(
          boost::asio::query(strand_.get_inner_executor(), boost::asio::execution::context))) {}

TaskCore::~TaskCore() = default;

// Only the first abort of an unfinished task posts anything. The emit is skipped if the task ended
// before the post ran.
void TaskCore::abort() {
  {
    std::lock_guard lock(mutex);
    if (done_ || abort_requested_) return;
    abort_requested_ = true;
  }
  // The signal belongs to the task's strand; emitting there reaches the
  // operation the task is suspended in.
  boost::asio::post(strand_, [self = shared_from_this()] {
    if (!self->is_finished()) self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

// Example: a task aborted mid-sleep ends with the cancellation error while abort_requested_ is
// set, so it counts as aborted. A task that returns 7 after abort() passes no error and keeps 7.
// The registry entry is removed last, after waiters were woken.
void TaskCore::complete(std::exception_ptr error) {
  std::optional<WakeHandler> joiner;
  {
    std::lock_guard lock(mutex);
    // An aborted task ends with whatever the cancellation threw; a task
    // that finished before noticing the abort keeps its value.
    if (error && abort_requested_) {
      aborted_ = true;
    } else if (error && error_to_caller_) {
      error_ = error;
    } else if (error) {
      // Before the task counts as finished: nothing goes on as if it had
      // merely ended.
      base::panic_uncaught(error);
    }
    done_ = true;
    joiner = std::exchange(waiter, std::nullopt);
    finished_.store(true, std::memory_order_release);
  }
  done_cv_.notify_all();
  if (joiner) wake(std::move(*joiner));
  registry_->remove(this);
}

void TaskCore::wait_blocking() {
  std::unique_lock lock(mutex);
  done_cv_.wait(lock, [this] { return done_; });
}

// The caller holds mutex. A stored error is rethrown to the joiner instead of being reported as an
// abort.
bool TaskCore::ended_aborted_locked() {
  if (aborted_) return true;
  if (error_) std::rethrow_exception(error_);
  return false;
}

void TaskCore::register_with_registry() { registry_->add(shared_from_this()); }

TaskRegistry::TaskRegistry(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

void TaskRegistry::add(const std::shared_ptr<TaskCore>& task) {
  std::lock_guard lock(mutex_);
  tasks_.emplace(task.get(), task);
}

void TaskRegistry::remove(TaskCore* task) {
  std::lock_guard lock(mutex_);
  tasks_.erase(task);
  if (tasks_.empty()) empty_cv_.notify_all();
}

// Live cores are collected under the registry lock but aborted outside it, so abort never runs
// while mutex_ is held.
void TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard lock(mutex_);
    live.reserve(tasks_.size());
    for (auto& [ptr, weak] : tasks_) {
      if (auto task = weak.lock()) live.push_back(std::move(task));
    }
  }
  for (auto& task : live) task->abort();
}

bool TaskRegistry::wait_empty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return empty_cv_.wait_until(lock, deadline, [this] { return tasks_.empty(); });
}

std::size_t TaskRegistry::size() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace detail
}  // namespace runtime
