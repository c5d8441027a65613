#pragma once
// What the plugin tests share: the app (shell_testing/fake_app.hpp), a call
// as the shell makes it, files and folders.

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

#include "platform_testing/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell_testing/fake_app.hpp"

namespace shell::testing {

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
using platform::testing::TempDir;

}  // namespace shell::testing
