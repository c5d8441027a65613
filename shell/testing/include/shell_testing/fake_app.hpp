#pragma once
// An App for tests: a context of the test's choosing, windows the test puts
// in place, and a main loop that is a queue the test drains.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "shell/app.hpp"

namespace shell::testing {

class FakeApp : public App {
 public:
  explicit FakeApp(Context context) : context_(std::move(context)) {}

  const Context& context() const override { return context_; }
  runtime::Runtime& runtime() override {
    std::lock_guard lock(mutex_);
    if (!runtime_) runtime_ = std::make_unique<runtime::Runtime>(1);
    return *runtime_;
  }
  ManagedState& state() override { return state_; }
  ResourceTable& resources() override { return resources_; }

  std::expected<void, Error> emit(std::string_view, const Json&) override { return {}; }
  std::shared_ptr<Window> get_webview_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::expected<std::filesystem::path, Error> app_local_data_dir() const override {
    return std::unexpected(Error("unknown path"));
  }
  std::expected<std::filesystem::path, Error> app_log_dir() const override {
    return std::unexpected(Error("unknown path"));
  }

  void run_on_main_thread(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    jobs_cv_.notify_all();
  }
  void exit(int code) override { exit_code_ = code; }
  void restart(const std::filesystem::path&) override {}

  void add_window(std::string label, std::shared_ptr<Window> window) {
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = std::move(window);
  }

  // Runs the jobs queued so far on the calling thread; their number.
  std::size_t run_queued() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    return jobs.size();
  }
  // Waits until at least one job is queued, then runs what is queued.
  std::size_t run_next() {
    {
      std::unique_lock lock(mutex_);
      jobs_cv_.wait(lock, [this] { return !jobs_.empty(); });
    }
    return run_queued();
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }
  int exit_code() const { return exit_code_.load(); }

 private:
  Context context_;
  mutable std::mutex mutex_;
  std::condition_variable jobs_cv_;
  std::unique_ptr<runtime::Runtime> runtime_;
  ManagedState state_;
  ResourceTable resources_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<int> exit_code_{-1};
};

}  // namespace shell::testing
