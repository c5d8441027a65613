/*
 * Provides the shared machinery of the GTK shell tests: a private Xvfb server, child processes
 * including this executable in a scenario, a standard test context with built-in pages and assets,
 * and a Harness that builds and runs the app while a driver thread runs the test body. Code that
 * touches GTK or WebKit goes to the main thread through on_main, which blocks the caller until the
 * job has run or was dropped; asynchronous WebKit work reports back through a shared Done state.
 * Shell warnings are read back from a process-wide capture logger, and a small loopback HTTP
 * server counts requests to show what a page never fetched.
 */
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "shell/gtk.hpp"

extern char** environ;

namespace shell_test {

namespace {

// Views the text's bytes without copying; the constexpr strings it wraps live for the whole
// program, so the asset spans never dangle.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The index page loads the bridge before the module script, since app.js calls
// bridge.invoke('ready'), which Harness::wait_ready counts; its stylesheet gives the text a fixed
// color that tests can read back.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="zh">
<head>
<meta charset="UTF-8">
<title>Shell test page</title>
<script src="/bridge.js"></script>
<script type="module" crossorigin src="/assets/app.js"></script>
<link rel="stylesheet" crossorigin href="/assets/app.css">
</head>
<body><p id="text">你好，世界</p></body>
</html>
)";

// The page side of the bridge, as the front end speaks it; it also keeps
// every answer and channel message it sees.
constexpr std::string_view kBridge = R"((() => {
  const pending = new Map();
  const channels = new Map();
  let nextChannel = 1;
  let counter = 0;
  window.answers = [];
  window.channelLog = [];
  window.__quarro = {
    resolve(id, ok, value) {
      answers.push([id, ok, value]);
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    channel(id, message) {
      channelLog.push([id, message]);
      const handler = channels.get(id);
      if (handler) handler(message);
    },
  };
  window.bridge = {
    post(text) { window.webkit.messageHandlers.quarro.postMessage(text); },
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = 'c' + (++counter) + Math.random().toString(16).slice(2);
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.quarro.postMessage(JSON.stringify({ id, cmd, args }));
      });
    },
    channel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return id;
    },
    async settle(cmd, args = {}) {
      try { return { ok: true, value: await this.invoke(cmd, args) }; } catch (e) { return { ok: false, value: e }; }
    },
    async listen(event, onEvent) {
      return await this.invoke('plugin:event|listen', { event, handler: this.channel(onEvent) });
    },
  };
})();
)";

// Module scripts run after classic ones, so bridge already exists when this calls invoke('ready').
constexpr std::string_view kAppJs = "window.moduleRan = true;\nbridge.invoke('ready');\n";
constexpr std::string_view kAppCss = "#text { color: rgb(1, 2, 3); }\n";
constexpr std::string_view kData = R"({"ok": true})";

// Two frames that call the bridge twice each, then tell the top frame; the
// sandboxed one has an origin of its own ("null").
constexpr std::string_view kFrames = R"(<!doctype html>
<meta charset="utf-8">
<title>frames</title>
<script src="/bridge.js"></script>
<script>
window.allPosted = new Promise((resolve) => {
  let posted = 0;
  addEventListener('message', (e) => { if (e.data === 'posted' && ++posted === 2) resolve(); });
});
</script>
<iframe src="/child.html"></iframe>
<iframe sandbox="allow-scripts" src="/child.html"></iframe>
)";

// The finally makes each child tell the parent 'posted' even if a post throws; the parent's
// allPosted resolves once both frames have reported.
constexpr std::string_view kChild = R"(<!doctype html>
<meta charset="utf-8">
<script>
try {
  for (let i = 0; i < 2; i++)
    window.webkit.messageHandlers.quarro.postMessage(JSON.stringify({ id: 'child-frame-' + i, cmd: 'echo', args: {} }));
} finally { parent.postMessage('posted', '*'); }
</script>
)";

// Two inline scripts that set different globals, so a test can tell which of them ran under a
// policy.
constexpr std::string_view kCsp = R"(<!doctype html>
<meta charset="utf-8">
<title>csp</title>
<script>window.hashed = true;</script>
<script>window.unhashed = true;</script>
)";

// Built once on first call; these paths are what find_asset looks up when a window loads
// "index.html".
const std::vector<shell::Asset>& assets() {
  static const std::vector<shell::Asset> all{
      {"/index.html", bytes(kIndex)},      {"/bridge.js", bytes(kBridge)}, {"/assets/app.js", bytes(kAppJs)},
      {"/assets/app.css", bytes(kAppCss)}, {"/data.json", bytes(kData)},   {"/frames.html", bytes(kFrames)},
      {"/child.html", bytes(kChild)},      {"/csp.html", bytes(kCsp)},
  };
  return all;
}

// A 32 x 32 RGBA icon of one repeated four-byte pixel, 4096 bytes, built once and kept static so
// the returned span stays valid.
std::span<const std::uint8_t> icon_pixels() {
  static const auto pixels = [] {
    std::array<std::uint8_t, 32 * 32 * 4> p{};
    for (std::size_t i = 0; i < p.size(); i += 4) {
      p[i] = 0x2a;
      p[i + 1] = 0x9d;
      p[i + 2] = 0x8f;
      p[i + 3] = 0xff;
    }
    return p;
  }();
  return pixels;
}

// Passes to the waiting thread when the job has run or was dropped.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  // Set under the mutex before notifying, so a waiter that checks it under the lock cannot miss
  // the wakeup.
  bool done = false;
};
// Held by a job closure: destroying the closure, after it ran or unrun because it was dropped,
// marks done, so on_main never waits forever on a dropped job.
struct SignalOnDrop {
  std::shared_ptr<Done> state;
  ~SignalOnDrop() {
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->cv.notify_all();
  }
};

}  // namespace

// Xvfb is told to write the display number it chose to fd 3 (-displayfd), the write end of a pipe;
// reading up to the newline both learns the display and waits until the server takes clients.
std::expected<XServer, std::string> XServer::start(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb's standard streams go to /dev/null so its log does not mix with test output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // dup2 into fd 3 clears O_CLOEXEC on the copy, so fd 3 survives the exec while the pipe's
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  base::UniqueFd from_server(fds[0]);
  base::UniqueFd to_child(fds[1]);
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must close, or the read below would never reach end of file
  // if Xvfb died without writing.
  to_child.reset();
  if (rc != 0) return std::unexpected(std::string("cannot start Xvfb: ") + std::strerror(rc));
  std::string number;
  char c = 0;
  while (read(from_server.get(), &c, 1) == 1 && c != '\n') number += c;
  from_server.reset();
  // An empty number means Xvfb closed the pipe without reporting; the child is still killed and
  // reaped so no zombie is left.
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return std::unexpected(std::string("Xvfb did not report its display"));
  }
  return XServer(pid, ":" + number);
}

// The moved-from server gets pid -1, so only one destructor kills and reaps the process.
XServer::XServer(XServer&& other) noexcept : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

XServer::~XServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

// The running executable's own path, used to start this binary again in a scenario.
std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs this executable with "--scenario" plus args, waits for it and collects its whole stdout;
// stderr is inherited.
ChildResult run_self(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_text{self_path(), "--scenario"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Parent variables named in env are dropped and env's pairs appended, so env overrides; an empty
  // value such as DISPLAY="" still sets the name, just empty.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!env.contains(std::string(entry.substr(0, entry.find('='))))) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildResult result;
  int fds[2];
  // On pipe or spawn failure the result is returned with nothing filled in.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  base::UniqueFd from_child(fds[0]);
  base::UniqueFd to_parent(fds[1]);
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets the read loop end at end of file once every holder of the
  // write end, the child included, has closed it.
  to_parent.reset();
  if (rc != 0) return result;
  char buffer[4096];
  for (ssize_t n; (n = read(from_child.get(), buffer, sizeof buffer)) > 0;)
    result.out.append(buffer, static_cast<std::size_t>(n));
  from_child.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit gives its status; death by a signal becomes 128 plus the signal number, as in
  // shells, so SIGTERM (15) gives 143.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Every listed label gets the same centered 1000 x 600 dark window loading index.html; permissions
// map each command to one label, so unminimize is allowed only on "aux" and the other listed
// commands only on "main".
shell::Context test_context(const std::vector<std::string>& labels) {
  shell::Context c;
  c.package.product_name = "Quarro Shell Test";
  c.package.version = shell::Version{0, 1, 0, {}};
  c.package.crate_name = "quarro-shell-test";
  c.identifier = "quarro-shell-test";
  for (const auto& label : labels) {
    shell::WindowConfig w;
    w.label = label;
    w.url = "index.html";
    w.title = "Shell test " + label;
    w.width = 1000;
    w.height = 600;
    w.center = true;
    w.prevent_overflow = true;
    w.theme = shell::Theme::Dark;
    w.background = {0x17, 0x17, 0x17, 0xFF};
    c.windows.push_back(w);
  }
  for (const char* command :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|hide", "plugin:window|destroy",
        "plugin:window|request_user_attention", "plugin:resources|close"})
    c.permissions.emplace(command, "main");
  c.permissions.emplace("plugin:window|unminimize", "aux");
  // The assets are copied from the static table, whose spans point into program-lifetime strings.
  c.assets = assets();
  c.icon = {32, 32, icon_pixels()};
  return c;
}

Harness::Harness() = default;

// Answers the test commands: ready counts per window label and wakes wait_ready, echo returns its
// args, fail rejects with "nope", and stream sends count channel messages from a blocking worker
// before resolving; returning false marks any other command as not handled here.
shell::CommandHandler Harness::handler() {
  return [this](const AppHandle& app, shell::Invocation& call) {
    if (call.command == "ready") {
      {
        std::lock_guard lock(mutex_);
        // A count rather than a flag lets a test wait for a window's later ready, such as after a
        // reload.
        ++ready_[call.caller.label];
      }
      cv_.notify_all();
      call.responder.resolve(nullptr);
      return true;
    }
    if (call.command == "echo") {
      call.responder.resolve(call.args);
      return true;
    }
    if (call.command == "fail") {
      call.responder.reject("nope");
      return true;
    }
    if (call.command == "stream") {
      // From a worker: every message sent before the answer arrives before it.
      auto channel = call.channel(call.args.value("channel", std::int64_t{0}));
      int count = call.args.value("count", 0);
      // The responder is copied into the worker, so the answer is sent after this handler has
      // already returned true.
      app->runtime().submit_blocking([channel, count, responder = call.responder] {
        for (int i = 0; i < count; ++i) channel.send(i);
        responder.resolve("done");
      });
      return true;
    }
    return false;
  };
}

// Blocks with no timeout until the label's ready count reaches count; operator[] creates a zero
// entry for a label not seen yet.
void Harness::wait_ready(const std::string& label, int count) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return ready_[label] >= count; });
}

std::vector<shell::RunEvent> Harness::run_events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// The run callback records each event under the lock and, on Ready, starts a driver thread for the
// body, so the main loop stays free to serve the on_main jobs and scripts the body asks for.
int Harness::run(shell::Builder& builder, shell::Context context, std::function<void(const AppHandle&)> body,
                 bool exit_when_done) {
  builder.invoke_handler(handler());
  auto app = builder.build(std::move(context));
  if (!app) {
    ADD_FAILURE() << "build failed: " << app.error().message;
    return -1;
  }
  std::thread driver;
  int code = app->run([&](const AppHandle& handle, shell::RunEvent event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    if (event == shell::RunEvent::Ready)
      driver = std::thread([body, handle, exit_when_done] {
        body(handle);
        if (exit_when_done) handle->exit(0);
      });
  });
  // The driver is joined after run returns, so whatever the body captured by reference stays valid
  // until it has finished.
  if (driver.joinable()) driver.join();
  return code;
}

// Looks the window up by label and runs body through call_javascript; an unknown label gives an
// error instead.
std::expected<Json, shell::Error> try_js(const AppHandle& app, const std::string& label, const std::string& body) {
  auto window = app->get_webview_window(label);
  if (!window) return std::unexpected(shell::Error("no window " + label));
  return shell::gtk::call_javascript(*window, body);
}

// A failure is recorded as a test failure and null is returned, so the test goes on and its later
// checks compare against null.
Json js(const AppHandle& app, const std::string& label, const std::string& body) {
  auto result = try_js(app, label, body);
  if (!result) {
    ADD_FAILURE() << "script failed: " << result.error().message << "\n" << body;
    return nullptr;
  }
  return *result;
}

// The SignalOnDrop lives as long as the last copy of the closure, so whether the job runs or is
// dropped unrun, done gets set and the caller returns. Calling this from the main thread would
// block the loop that is meant to run the job.
void on_main(const AppHandle& app, std::function<void()> job) {
  auto state = std::make_shared<Done>();
  app->run_on_main_thread([job = std::move(job), signal = std::make_shared<SignalOnDrop>(state)] { job(); });
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done; });
}

// Starts the load on the main thread, then blocks until that load has finished.
void load(const AppHandle& app, const std::string& label, const std::string& uri) {
  auto window = app->get_webview_window(label);
  ASSERT_TRUE(window);
  struct Loading : Done {
    bool committed = false;
  };
  // The signal handler gets its own heap copy of this shared_ptr as data, freed by the destroy
  // notify, so the state outlives a late signal.
  auto state = std::make_shared<Loading>();
  on_main(app, [&] {
    WebKitWebView* view = shell::gtk::web_view(*window);
    // A load this one replaces may still report its end; ours is the one
    // that commits after the request.
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
          auto& loading = *static_cast<std::shared_ptr<Loading>*>(data);
          // A FINISHED seen before COMMITTED belongs to an earlier load and is ignored; replacing
          // a page still loading may report that load's end first.
          if (event == WEBKIT_LOAD_COMMITTED) loading->committed = true;
          if (event != WEBKIT_LOAD_FINISHED || !loading->committed) return;
          {
            std::lock_guard lock(loading->mutex);
            loading->done = true;
          }
          loading->cv.notify_all();
          // Disconnecting runs the destroy notify, which deletes the heap shared_ptr passed as
          // data.
          g_signal_handlers_disconnect_by_data(v, data);
        }),
        new std::shared_ptr<Loading>(state),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Loading>*>(data); }, GConnectFlags{});
    webkit_web_view_load_uri(view, uri.c_str());
  });
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done; });
}

// Installed once at Trace level on first call; Display::SetUp calls it before any test, so
// warnings from the app's start are kept.
base::log::testing::CaptureLogger& capture() {
  static auto& logger = base::log::testing::CaptureLogger::install(base::log::LevelFilter::Trace);
  return logger;
}

// Polls every 10 ms for up to 10 seconds until at least count matching warnings exist; returns
// false at the bound.
bool wait_for_shell_warning(const std::string& text, int count) {
  // The capture logger tells nobody: it is looked at until the bound.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell_warnings_with(text) < count) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Counts warn-level records of the "shell" target whose message contains text anywhere.
int shell_warnings_with(const std::string& text) {
  int n = 0;
  for (const auto& r : capture().records())
    if (r.level == base::log::Level::Warn && r.target == "shell" && r.message.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace shell_test

namespace shell_test {

// Reads, on the main thread, the native window's screen origin, its size and its monitor's work
// area, then the page's inner size by script; an unknown label returns null.
Json window_geometry(const AppHandle& app, const std::string& label) {
  auto window = app->get_webview_window(label);
  if (!window) return nullptr;
  Json out;
  on_main(app, [&] {
    GtkWindow* gtk = shell::gtk::gtk_window(*window);
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(gtk));
    int x = 0, y = 0;
    gdk_window_get_origin(native, &x, &y);
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(native), native), &area);
    out = Json{{"origin", {x, y}},
               {"size", {gdk_window_get_width(native), gdk_window_get_height(native)}},
               {"workarea", {area.x, area.y, area.width, area.height}}};
  });
  out["inner"] = js(app, label, "return [window.innerWidth, window.innerHeight];");
  return out;
}

// Adds a cookie with path "/" through the view's cookie manager and waits until the asynchronous
// add has finished; max_age is in seconds, as libsoup takes it.
void add_cookie(const AppHandle& app, const std::string& label, const std::string& name, const std::string& value,
                const std::string& domain, int max_age) {
  auto window = app->get_webview_window(label);
  ASSERT_TRUE(window);
  auto state = std::make_shared<Done>();
  on_main(app, [&] {
    WebKitWebView* view = shell::gtk::web_view(*window);
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
    SoupCookie* cookie = soup_cookie_new(name.c_str(), value.c_str(), domain.c_str(), "/", max_age);
    webkit_cookie_manager_add_cookie(
        cookies, cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Owning the heap shared_ptr here frees it on every path out of the callback.
          std::unique_ptr<std::shared_ptr<Done>> done(static_cast<std::shared_ptr<Done>*>(data));
          GError* error = nullptr;
          if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
            ADD_FAILURE() << "add_cookie: " << error->message;
            g_error_free(error);
          }
          {
            std::lock_guard lock((*done)->mutex);
            (*done)->done = true;
          }
          (*done)->cv.notify_all();
        },
        new std::shared_ptr<Done>(state));
    soup_cookie_free(cookie);
  });
  // The wait happens outside the main-thread job, because the completion callback runs later on
  // the main loop and waiting inside the job would block it.
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done; });
}

}  // namespace shell_test

namespace shell_test {

// Sends a GDK delete event to the window, as a window manager's close would, so the app's own
// close handling runs.
void request_close(const AppHandle& app, const std::string& label) {
  auto window = app->get_webview_window(label);
  ASSERT_TRUE(window);
  on_main(app, [&] {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(shell::gtk::gtk_window(*window)));
    ASSERT_NE(native, nullptr);
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // The event owns a reference to its window that gdk_event_free drops, so one is taken here.
    event->any.window = GDK_WINDOW(g_object_ref(native));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  });
}

}  // namespace shell_test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace shell_test {

// Starts args[0], searched on PATH, with stdout piped back to the parent; stderr and the
// environment are inherited, and a non-empty cwd becomes the child's working directory.
std::expected<Process, std::string> Process::spawn(const std::vector<std::string>& args, const std::string& cwd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // posix_spawn takes non-const char*, so the arguments are copied before their buffers are
  // passed.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  base::UniqueFd from_child(fds[0]);
  base::UniqueFd to_parent(fds[1]);
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  to_parent.reset();
  if (rc != 0) return std::unexpected("cannot start " + args[0] + ": " + std::strerror(rc));
  return Process(pid, std::move(from_child));
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), pending_(std::move(other.pending_)) {}

// Closing the read end first keeps a child blocked on a full pipe from staying stuck there; any
// child not yet reaped is then sent SIGTERM and reaped.
Process::~Process() {
  out_.reset();
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

// Consumes output line by line until one whole line contains text; lines passed on the way are
// discarded, and anything after the matching line stays in pending_ for the next call. A last line
// without a newline never matches, and end of file or a read error returns false.
bool Process::read_until(const std::string& text) {
  char buffer[1024];
  while (true) {
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      bool found = pending_.substr(0, nl).find(text) != std::string::npos;
      pending_.erase(0, nl + 1);
      if (found) return true;
    }
    ssize_t n = read(out_.get(), buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Checks without blocking; once reaped the pid is cleared, so later calls and the destructor never
// signal a reused pid.
bool Process::ended() {
  if (pid_ <= 0) return true;
  if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

void Process::signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

// Maps the status as run_self does; returns -1 when already reaped.
int Process::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(std::exchange(pid_, -1), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Binds port 0 on loopback so the kernel picks a free port, reads it back, and closes the socket
// on return; -1 if either call fails.
int free_port() {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = -1;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0)
    port = ntohs(addr.sin_port);
  return port;
}

}  // namespace shell_test

#include <poll.h>
#include <sys/eventfd.h>

namespace shell_test {

// Listens on a kernel-chosen loopback port; the eventfd is what wakes the serving thread for
// shutdown.
LoopbackHttp::LoopbackHttp() {
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), size) == 0 && listen(listener_.get(), 16) == 0 &&
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0)
    port_ = ntohs(addr.sin_port);
  stop_.reset(eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { serve(); });
}

// Writing to the eventfd makes it readable, which both poll loops in serve take as a stop request;
// join then waits for the thread to return.
LoopbackHttp::~LoopbackHttp() {
  std::uint64_t one = 1;
  if (write(stop_.get(), &one, sizeof one) < 0) std::abort();
  thread_.join();
}

std::string LoopbackHttp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LoopbackHttp::set(const std::string& path, std::string content_type, std::string body) {
  std::lock_guard lock(mutex_);
  pages_[path] = {std::move(content_type), std::move(body)};
}

int LoopbackHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// One connection at a time: accept, read until the blank line ending the headers, answer by exact
// path with HTTP/1.0 and a Content-Length, and close the connection when conn leaves scope. Every
// request with complete headers is counted, 404s included.
void LoopbackHttp::serve() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
    // A timeout of -1 waits indefinitely; a failed poll, such as one interrupted by a signal, is
    // retried.
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[1].revents != 0) return;
    base::UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    std::string request;
    char buffer[2048];
    bool stopping = false;
    // A connection may be opened ahead of a request that never comes.
    while (request.find("\r\n\r\n") == std::string::npos) {
      std::array<pollfd, 2> wait{{{conn.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
      if (poll(wait.data(), wait.size(), -1) < 0) continue;
      // A stop seen while waiting for a request leaves it unanswered and, below, ends the thread.
      if (wait[1].revents != 0) stopping = true;
      ssize_t n = stopping ? 0 : read(conn.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    if (request.find("\r\n\r\n") == std::string::npos) {
      if (stopping) return;
      continue;
    }
    // The path is the request target between the first two spaces, query included, so "GET /x.js
    // HTTP/1.1" gives "/x.js" and "/page.html?link" does not match a page set as "/page.html".
    auto start = request.find(' ') + 1;
    std::string path = request.substr(start, request.find(' ', start) - start);
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      auto page = pages_.find(path);
      answer = page == pages_.end() ? std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                                    : "HTTP/1.0 200 OK\r\nContent-Type: " + page->second.type +
                                          "\r\nContent-Length: " + std::to_string(page->second.body.size()) +
                                          "\r\n\r\n" + page->second.body;
    }
    // Writes until everything is sent or the peer stops taking data.
    for (std::size_t sent = 0; sent < answer.size();) {
      ssize_t n = write(conn.get(), answer.data() + sent, answer.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace shell_test
