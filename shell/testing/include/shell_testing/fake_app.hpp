#pragma once
// An App for tests: a context of the test's choosing, a real runtime,
// windows and folders the test puts in place, the events it emitted, and
// restart() and exit() recorded instead of done. Jobs for the main thread
// wait in a queue the test drains, or run at once when the options say so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace shell::testing {

struct FakeAppOptions {
  std::size_t workers = 1;
  // run_on_main_thread runs the job on the calling thread instead of queueing it.
  bool main_thread_at_once = false;
  // "unknown path" when absent.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> log_dir;
};

class FakeApp : public App {
 public:
  explicit FakeApp(Context context, FakeAppOptions options = {})
      : context_(std::move(context)), options_(std::move(options)) {}
  // Two workers, main-thread jobs at once, data in `data_dir` and logs in
  // its "logs" folder.
  FakeApp(Context context, const std::filesystem::path& data_dir)
      : FakeApp(std::move(context), FakeAppOptions{2, true, data_dir, data_dir / "logs"}) {}

  const Context& context() const override { return context_; }
  runtime::Runtime& runtime() override {
    std::lock_guard lock(mutex_);
    if (!runtime_) runtime_ = std::make_unique<runtime::Runtime>(options_.workers);
    return *runtime_;
  }
  ManagedState& state() override { return state_; }
  ResourceTable& resources() override { return resources_; }

  std::expected<void, Error> emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    changed_.notify_all();
    if (emit_fails_) return std::unexpected(Error("the event loop has ended"));
    return {};
  }
  std::shared_ptr<Window> get_webview_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::expected<std::filesystem::path, Error> app_local_data_dir() const override {
    std::lock_guard lock(mutex_);
    if (!options_.data_dir) return std::unexpected(Error("unknown path"));
    return *options_.data_dir;
  }
  std::expected<std::filesystem::path, Error> app_log_dir() const override {
    std::lock_guard lock(mutex_);
    if (!options_.log_dir) return std::unexpected(Error("unknown path"));
    return *options_.log_dir;
  }

  void run_on_main_thread(std::function<void()> job) override {
    if (options_.main_thread_at_once) return job();
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }
  void exit(int code) override { exit_code_ = code; }
  void restart(const std::filesystem::path& program) override {
    std::lock_guard lock(mutex_);
    restarts_.push_back(program);
    changed_.notify_all();
  }

  void add_window(std::string label, std::shared_ptr<Window> window) {
    std::lock_guard lock(mutex_);
    windows_[std::move(label)] = std::move(window);
  }
  void set_log_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    options_.log_dir = std::move(dir);
  }
  // Later emits fail (they are still recorded).
  void set_emit_fails(bool fails) {
    std::lock_guard lock(mutex_);
    emit_fails_ = fails;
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
      changed_.wait(lock, [this] { return !jobs_.empty(); });
    }
    return run_queued();
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Blocks (bounded) until `n` events have been emitted in all.
  bool wait_events(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return events_.size() >= n; });
  }

  int exit_code() const { return exit_code_.load(); }
  // The programs restart() was asked to start, in order.
  std::vector<std::filesystem::path> restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  // The program of the first restart() call once there is one; nothing when
  // none came within the bound.
  std::optional<std::filesystem::path> wait_for_restart() const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [this] { return !restarts_.empty(); })) return std::nullopt;
    return restarts_.front();
  }
  // Ends the runtime, waiting for jobs that still hold the app.
  void stop() {
    runtime::Runtime* made = nullptr;
    {
      std::lock_guard lock(mutex_);
      made = runtime_.get();
    }
    if (made) made->shutdown();
  }

 private:
  // The bound only keeps a broken build from hanging.
  static constexpr std::chrono::minutes kPatience{2};

  Context context_;
  FakeAppOptions options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::unique_ptr<runtime::Runtime> runtime_;
  ManagedState state_;
  ResourceTable resources_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::pair<std::string, Json>> events_;
  bool emit_fails_ = false;
  std::vector<std::filesystem::path> restarts_;
  std::atomic<int> exit_code_{-1};
};

}  // namespace shell::testing
