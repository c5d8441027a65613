/*
 * Queues jobs under a mutex and keeps at most one idle source scheduled at a time. That source
 * swaps the queue out and runs the batch on the main thread. end discards the queue, refuses later
 * posts and wakes threads blocked in wait.
 */
#include "main_loop.hpp"

#include <glib.h>

namespace shell::gtk {

std::shared_ptr<MainLoop> MainLoop::create() { return std::shared_ptr<MainLoop>(new MainLoop()); }

bool MainLoop::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    jobs_.push_back(std::move(job));
    if (scheduled_) return true;
    scheduled_ = true;
  }
  // One idle source drains the whole queue, which keeps the jobs in order.
  auto* self = new std::shared_ptr<MainLoop>(shared_from_this());
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<MainLoop>*>(data))->run_jobs();
        return G_SOURCE_REMOVE;
      },
      self, [](gpointer data) { delete static_cast<std::shared_ptr<MainLoop>*>(data); });
  return true;
}

void MainLoop::run_jobs() {
  std::deque<Job> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(jobs_);
    // scheduled_ is cleared together with the swap, so a job posted while the batch runs schedules
    // a fresh source.
    scheduled_ = false;
  }
  for (auto& job : batch) job();
}

void MainLoop::end() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // The dropped jobs are destroyed after unlocking, so their captures are released without
    // mutex_ held.
    dropped.swap(jobs_);
  }
  cv_.notify_all();
}

bool MainLoop::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace shell::gtk
