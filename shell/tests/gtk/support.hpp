#pragma once
// Shared by the tests of the GTK backend: a private X server, child
// processes, a small app with test assets of its own, and a harness that
// drives an app from a test thread while its loop runs.

#include <sys/types.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "platform_testing/temp_dir.hpp"
#include "shell/app.hpp"
#include "shell/builder.hpp"

namespace shell_test {

using shell::AppHandle;
using shell::Json;

// An Xvfb of its own on a free display number.
class XServer {
 public:
  static std::expected<XServer, std::string> start(int width, int height);
  XServer(XServer&& other) noexcept;
  XServer& operator=(XServer&&) = delete;
  ~XServer();
  const std::string& display() const { return display_; }

 private:
  XServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
};

// Runs this test executable as a child ("--scenario <name> args...") with
// `env` added to the environment; its exit code and standard output.
struct ChildResult {
  int code = -1;
  std::string out;
};
ChildResult run_self(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
std::string self_path();

// A temporary folder, removed with its contents.
class TempDir {
 public:
  const std::string& path() const { return path_; }

 private:
  platform::testing::TempDir dir_{"quarro-shell"};
  std::string path_ = dir_.path().string();
};

// The context of the test app: windows labelled `labels` ("main" first,
// 1000 x 600, centred, dark, #171717), the test pages, and permissions for
// "main" (event, window hide/destroy/request_user_attention, resources) and
// "aux" (window unminimize). Identifier "quarro-shell-test".
shell::Context test_context(const std::vector<std::string>& labels = {"main"});

// Counts "ready" calls per window label; "echo", "fail", "stream" and
// "ready" are the test app's own commands.
class Harness {
 public:
  Harness();
  shell::CommandHandler handler();

  // Waits until the page of `label` has called "ready" `count` times.
  void wait_ready(const std::string& label, int count = 1);
  std::vector<shell::RunEvent> run_events() const;
  shell::RunEventHandler run_event_handler();

  // Builds `builder` with `context` and runs it; `body` runs on a thread of
  // its own once the loop is ready, and the app exits with 0 when it returns
  // (unless it ended the app itself, or `exit_when_done` is false). Returns
  // run()'s code.
  int run(shell::Builder& builder, shell::Context context, std::function<void(const AppHandle&)> body,
          bool exit_when_done = true);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int> ready_;
  std::vector<shell::RunEvent> events_;
};

// Runs `body` (an async function body) in the top frame of window `label`;
// fails the test and returns null on an error.
Json js(const AppHandle& app, const std::string& label, const std::string& body);
std::expected<Json, shell::Error> try_js(const AppHandle& app, const std::string& label, const std::string& body);
// Loads `uri` in window `label` and waits until the load has finished.
void load(const AppHandle& app, const std::string& label, const std::string& uri);
// Runs `job` on the main thread and waits for it.
void on_main(const AppHandle& app, std::function<void()> job);

// The process's capture logger (installed on first use).
base::log::testing::CaptureLogger& capture();
// The records the capture logger holds at warning level for target "shell"
// that contain `text`.
int shell_warnings_with(const std::string& text);
// Waits (at most 10 s) until such records number at least `count`.
bool wait_for_shell_warning(const std::string& text, int count = 1);

}  // namespace shell_test

namespace shell_test {

// Where window `label` is: {"origin": [x, y], "size": [w, h], "inner":
// [innerWidth, innerHeight], "workarea": [x, y, w, h]}.
Json window_geometry(const AppHandle& app, const std::string& label);

// Adds a cookie to the store of window `label`'s web view and waits for it;
// a positive `max_age` makes it a persistent cookie.
void add_cookie(const AppHandle& app, const std::string& label, const std::string& name, const std::string& value,
                const std::string& domain, int max_age = -1);

}  // namespace shell_test

namespace shell_test {

// Asks window `label` to close as its close button does, and waits until
// GTK has handled the request.
void request_close(const AppHandle& app, const std::string& label);

}  // namespace shell_test

namespace shell_test {

// A helper program the test starts; ended (SIGTERM) with the object.
class Process {
 public:
  // `cwd` empty: the test's own. Standard output is kept for read_until().
  static std::expected<Process, std::string> spawn(const std::vector<std::string>& args, const std::string& cwd = "");
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();
  // Reads standard output until a line contains `text`; false at its end.
  bool read_until(const std::string& text);
  // True once the process has ended.
  bool ended();
  // Sends `signal` while it runs.
  void signal(int signal);
  // Waits for the end; its exit code (128 + signal when killed).
  int wait();

 private:
  Process(pid_t pid, base::UniqueFd out) : pid_(pid), out_(std::move(out)) {}
  pid_t pid_ = -1;
  base::UniqueFd out_;
  std::string pending_;
};

// A loopback TCP port that was free a moment ago.
int free_port();

}  // namespace shell_test

namespace shell_test {

// A plain HTTP server on 127.0.0.1 that answers every GET with the body
// set for its path (404 otherwise) and counts the requests it got.
class LoopbackHttp {
 public:
  LoopbackHttp();
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // "http://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const;
  void set(const std::string& path, std::string content_type, std::string body);
  int requests() const;

 private:
  void serve();
  struct Page {
    std::string type, body;
  };
  base::UniqueFd listener_;
  base::UniqueFd stop_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  int requests_ = 0;
  std::thread thread_;
};

}  // namespace shell_test
