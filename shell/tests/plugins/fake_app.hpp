#pragma once
// An App of the tests' own: a real runtime, a context and folders the test
// chooses, and restart() recorded instead of done.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "shell/app.hpp"

namespace shell::testing {

class FakeApp final : public App {
 public:
  FakeApp(Context context, std::filesystem::path data_dir)
      : context_(std::move(context)), data_dir_(std::move(data_dir)), runtime_(2) {}

  const Context& context() const override { return context_; }
  runtime::Runtime& runtime() override { return runtime_; }
  ManagedState& state() override { return state_; }
  ResourceTable& resources() override { return resources_; }
  std::expected<void, Error> emit(std::string_view, const Json&) override { return {}; }
  std::shared_ptr<Window> get_webview_window(std::string_view) override { return nullptr; }
  std::expected<std::filesystem::path, Error> app_local_data_dir() const override { return data_dir_; }
  std::expected<std::filesystem::path, Error> app_log_dir() const override { return data_dir_ / "logs"; }
  void run_on_main_thread(std::function<void()> job) override { job(); }
  void exit(int) override {}
  void restart(const std::filesystem::path& program) override {
    std::lock_guard lock(mutex_);
    restarts_.push_back(program);
    restarted_.notify_all();
  }
  // The programs restart() was asked to start, in order.
  std::vector<std::filesystem::path> restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  // The program of the first restart() call once there is one; nothing when
  // none came within the bound, which only keeps a broken build from hanging.
  std::optional<std::filesystem::path> wait_for_restart() {
    std::unique_lock lock(mutex_);
    if (!restarted_.wait_for(lock, std::chrono::minutes(2), [this] { return !restarts_.empty(); })) return std::nullopt;
    return restarts_.front();
  }
  // Ends the runtime, waiting for jobs that still hold the app.
  void stop() { runtime_.shutdown(); }

 private:
  Context context_;
  std::filesystem::path data_dir_;
  runtime::Runtime runtime_;
  ManagedState state_;
  ResourceTable resources_;
  mutable std::mutex mutex_;
  std::condition_variable restarted_;
  std::vector<std::filesystem::path> restarts_;
};

struct Answer {
  bool ok = false;
  Json value;
};

// One call as the shell would make it: the answer arrives in `answer`, the
// channel messages in `messages` (all sent before the answer).
class Call {
 public:
  Call(std::string command, Json args) {
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.caller.label = "main";
    invocation.responder = Responder([this](bool ok, Json value) { promise_.set_value(Answer{ok, std::move(value)}); });
    invocation.channels = [this](std::int64_t id, Json message) {
      std::lock_guard lock(mutex_);
      messages_.push_back({id, std::move(message)});
    };
    future_ = promise_.get_future();
  }

  // Waits for the answer; the bound only keeps a broken build from hanging.
  Answer wait() {
    if (future_.wait_for(std::chrono::minutes(2)) != std::future_status::ready) return Answer{false, "no answer"};
    return future_.get();
  }

  std::vector<std::pair<std::int64_t, Json>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  Invocation invocation;

 private:
  std::promise<Answer> promise_;
  std::future<Answer> future_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::int64_t, Json>> messages_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarro-plugins-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace shell::testing
