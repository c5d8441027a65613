/*
 * Keeps one running instance per app identifier: the first start holds a named mutex and a hidden
 * window, and a later start sends its working directory and arguments to that window with
 * WM_COPYDATA and ends. The window procedure decodes the data and queues the callback on the app's
 * main thread, reaching app and callback through a Target stored in the window's user data at
 * creation. A start that finds the mutex but no window goes on as an app of its own. Failure to
 * make the mutex or window is logged once the loop runs, and the app keeps running without the
 * guard.
 */
#include "shell/plugins/single_instance.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "platform/environment.hpp"
#include "platform/io_error.hpp"
#include "platform/single_instance.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"

namespace shell::plugins::single_instance {

namespace {

constexpr std::string_view kLogTarget = "shell::single_instance";

// What the hidden window's procedure reaches through GWLP_USERDATA.
struct Target {
  std::weak_ptr<App> app;
  Callback callback;
};

platform::LRESULT window_proc(platform::HWND hwnd, std::uint32_t msg, platform::WPARAM wparam,
                              platform::LPARAM lparam) {
  (void)wparam;
  // lpCreateParams is the target_ pointer passed to CreateWindowExW; storing it lets later
  // messages find the Target.
  if (msg == platform::WM_CREATE) {
    const auto* create = reinterpret_cast<const platform::CREATESTRUCTW*>(lparam);
    (void)platform::SetWindowLongPtrW(hwnd, platform::GWLP_USERDATA,
                                      reinterpret_cast<platform::LONG_PTR>(create->lpCreateParams));
    return 0;
  }
  if (msg != platform::WM_COPYDATA) return 0;
  const auto* cds = reinterpret_cast<const platform::COPYDATASTRUCT*>(lparam);
  // Copy data of any other id returns 0 and queues nothing.
  if (cds == nullptr || cds->dwData != HANDOVER_DATA_ID) return 0;
  auto stored = platform::GetWindowLongPtrW(hwnd, platform::GWLP_USERDATA);
  if (!stored || *stored == 0) return 0;
  const auto* target = reinterpret_cast<const Target*>(*stored);
  // Once the app is gone a handover is ignored.
  auto app = target->app.lock();
  if (!app) return 0;
  // The sender's buffer is valid only while the message is handled, so it is decoded into owned
  // strings before the job is queued.
  auto handover = decode_handover({static_cast<const std::uint8_t*>(cds->lpData), cds->cbData});
  app->run_on_main_thread([app, callback = target->callback, handover = std::move(handover)]() mutable {
    callback(app, std::move(handover.args), std::move(handover.cwd));
  });
  // 1 tells the sender the handover was taken.
  return 1;
}

std::string current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // A directory that cannot be read is sent as an empty string; invalid UTF-8 is replaced.
  return ec ? std::string() : platform::utf8_lossy(cwd.string());
}

// The second start has nothing of the shell to tear down yet: no window,
// no loop, and this plugin is initialised first.
[[noreturn]] void end_second_start() {
  // _Exit skips destructors and exit handlers, so buffered output is flushed first.
  std::fflush(nullptr);
  std::_Exit(0);
}

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}

  // The window is destroyed before its class is unregistered, and the class only when this plugin
  // registered it.
  ~SingleInstancePlugin() override {
    if (window_ != nullptr) (void)platform::DestroyWindow(window_);
    if (class_registered_) (void)platform::UnregisterClassW(class_name_);
  }

  std::string_view name() const override { return "single-instance"; }

  std::expected<void, Error> initialize(const AppHandle& app) override {
    const std::string& id = app->context().identifier;
    // All three names derive from the identifier, so apps with different identifiers never meet.
    class_name_ = platform::to_utf16(id + "-sic");
    const auto title = platform::to_utf16(id + "-siw");

    // The mutex is requested owned; ERROR_ALREADY_EXISTS in last_error means another start holds
    // the name.
    auto created = platform::CreateMutexW(true, platform::to_utf16(id + "-sim"));
    if (!created) {
      // Without the guard the app still works; it only cannot hand over.
      log_when_running(app, "Single-instance guard unavailable: " + created.error().display());
      return {};
    }
    if (created->last_error == platform::ERROR_ALREADY_EXISTS) {
      auto hwnd = platform::FindWindowW(class_name_, title);
      if (hwnd && *hwnd != nullptr) {
        auto data = encode_handover(current_directory(), platform::process_arguments());
        // The size includes the trailing NUL that encode_handover appends.
        platform::COPYDATASTRUCT cds{HANDOVER_DATA_ID, static_cast<std::uint32_t>(data.size()), data.data()};
        (void)platform::SendMessageW(*hwnd, platform::WM_COPYDATA, 0, reinterpret_cast<platform::LPARAM>(&cds));
        end_second_start();
      }
      // No window to hand over to: go on as an app of its own.
      return {};
    }
    // The mutex is held for the plugin's lifetime; once the plugin is destroyed a new start is the
    // first again.
    mutex_ = std::move(created->handle);

    // A class already registered is used as is, and class_registered_ stays false so the
    // destructor leaves it alone.
    if (auto atom = platform::RegisterClassW({window_proc, class_name_}); atom) {
      class_registered_ = true;
    } else if (atom.error().raw_os_error() != platform::ERROR_CLASS_ALREADY_EXISTS) {
      log_window_failure(app, atom.error());
      return {};
    }
    // target_ is made before the window and lives until the destructor has destroyed the window,
    // so the stored pointer never outlives it.
    target_ = std::make_unique<Target>(Target{app, callback_});
    auto hwnd = platform::CreateWindowExW(
        platform::WS_EX_NOACTIVATE | platform::WS_EX_TRANSPARENT | platform::WS_EX_LAYERED | platform::WS_EX_TOOLWINDOW,
        class_name_, title, platform::WS_OVERLAPPED | platform::WS_VISIBLE, 0, 0, 0, 0, target_.get());
    if (!hwnd) {
      log_window_failure(app, hwnd.error());
      return {};
    }
    window_ = *hwnd;
    return {};
  }

  bool handle(const AppHandle&, std::string_view, Invocation&) override { return false; }

 private:
  // This plugin comes before the one that sets up the logger: the record is
  // made once the app's loop runs.
  static void log_when_running(const AppHandle& app, std::string message) {
    // The message is moved into the job, so it survives until the loop runs it.
    app->run_on_main_thread([message = std::move(message)] { base::log::error(kLogTarget, "{}", message); });
  }

  static void log_window_failure(const AppHandle& app, const platform::IoError& error) {
    log_when_running(app, "Single-instance window not created: " + error.display());
  }

  Callback callback_;
  std::u16string class_name_;
  platform::Mutex mutex_;
  std::unique_ptr<Target> target_;
  platform::HWND window_ = nullptr;
  bool class_registered_ = false;
};

}  // namespace

std::unique_ptr<Plugin> init(Callback callback) { return std::make_unique<SingleInstancePlugin>(std::move(callback)); }

// cwd "/d" with args {"a", "b"} gives "/d|a|b" followed by a NUL.
std::string encode_handover(std::string_view cwd, std::span<const std::string> args) {
  std::string data(cwd);
  data.push_back('|');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) data.push_back('|');
    data += args[i];
  }
  data.push_back('\0');
  return data;
}

Handover decode_handover(std::span<const std::uint8_t> data) {
  std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  // The text ends at the first NUL, or with the data when there is none.
  raw = raw.substr(0, raw.find('\0'));
  // Invalid UTF-8 is replaced before splitting.
  const std::string text = platform::utf8_lossy(raw);
  Handover out;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    // The first piece is the directory and each later one an argument: "/d||" gives cwd "/d" and
    // two empty arguments, while empty data gives an empty cwd and no arguments.
    auto bar = text.find('|', start);
    auto piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first) {
      out.cwd = std::move(piece);
      first = false;
    } else {
      out.args.push_back(std::move(piece));
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace shell::plugins::single_instance
