/*
 * Runs blocking jobs on threads owned by a per-execution-context service, away from the async
 * workers. submit queues a job and either wakes an idle thread or, while live_ is below
 * max_threads, starts a new one. Each thread in run drains the queue, idles for keep_alive, and
 * leaves if nothing came. One mutex guards the queue, the idle and live counts, the worker list
 * and the stopping flag. stop drops queued jobs unrun and joins the threads.
 */
#include "runtime/blocking.hpp"

#include "base/panic.hpp"
#include "runtime/task.hpp"

#include <boost/asio/execution_context.hpp>

namespace runtime {

namespace detail {

BlockingPool::BlockingPool(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::shutdown() { stop(); }

// Example: with two idle threads, two queued jobs only need a notify. A third queued job, with
// live_ below max_threads, starts a thread that takes a job from the queue.
bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // Each idle thread takes one queued job; start a thread for the rest.
  if (jobs_.size() <= idle_ || live_ >= max_threads) {
    work_cv_.notify_one();
    return true;
  }
  // Threads that left after idling are joined here, off their own stack.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // A list keeps each Worker's address fixed while other workers are erased, so the pointer the
  // thread holds stays valid.
  auto& worker = workers_.emplace_back();
  ++live_;
  worker.thread = std::thread([this, w = &worker] { run(w); });
  return true;
}

void BlockingPool::run(Worker* self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // whatever it holds goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_cv_.wait_for(lock, keep_alive, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!woken) break;
  }
  --live_;
  self->exited = true;
}

// Jobs are destroyed and threads joined outside the lock, because exiting threads still need
// mutex_ to mark themselves done.
void BlockingPool::stop() {
  std::deque<std::move_only_function<void()>> dropped;
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
    workers.swap(workers_);
  }
  work_cv_.notify_all();
  dropped.clear();
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

BlockingPool& blocking_pool(const Executor& ex) {
  return boost::asio::use_service<BlockingPool>(boost::asio::query(base_executor(ex), boost::asio::execution::context));
}

}  // namespace detail

// Any exception that escapes the job ends the process through the panic path.
bool submit_blocking(const Executor& ex, std::move_only_function<void()> job) {
  return detail::blocking_pool(ex).submit([job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      base::panic_uncaught(std::current_exception());
    }
  });
}

}  // namespace runtime
