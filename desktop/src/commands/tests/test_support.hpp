#pragma once
// Fakes for the command tests: an app, a Service Control Manager whose
// "service" is a thread of this process speaking the real message channel,
// a reply timer that runs out when the test says so, and helpers to call a
// command and wait for its answer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "commands/dispatch.hpp"
#include "commands/service_connection.hpp"
#include "ipc/app_messages.hpp"
#include "ipc/router.hpp"
#include "platform/service_control.hpp"
#include "platform/utf16.hpp"
#include "platform_testing/eventually.hpp"
#include "platform_testing/host_root.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell_testing/fake_app.hpp"

namespace commands::testing {

using namespace std::chrono_literals;
using ipc::ToAppMessages;
using ipc::ToServiceMessages;
namespace scm = platform::scm;
namespace wvs = windows_vpn_service;

using platform::testing::eventually;
using platform::testing::kPatience;

// The host state root (where one-shot servers live) of one test.
using platform::testing::TempHostRoot;

// Values recorded on one thread and waited for on another.
template <typename T>
class Recorder {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Blocks (bounded) until `n` values have been recorded in all.
  bool wait(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return items_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<T> items_;
};

// The app of the command tests: four workers, main-thread jobs at once, a
// data and a log folder of a user's (never written).
using shell::testing::FakeApp;
inline std::shared_ptr<FakeApp> make_command_app() {
  shell::Context context;
  context.identifier = "org.quarro.lan.test";
  return std::make_shared<FakeApp>(
      context,
      shell::testing::FakeAppOptions{4, true, std::filesystem::path("/home/someone/.local/share") / context.identifier,
                                     std::filesystem::path("/home/someone/.local/share/logs")});
}

// Owns a FakeApp and lets it go only once no task holds it any more: a
// task that ends after its answer must not destroy the runtime it runs on.
struct AppOwner {
  AppOwner() = default;
  AppOwner(const AppOwner&) = delete;
  AppOwner& operator=(const AppOwner&) = delete;
  ~AppOwner() { EXPECT_TRUE(released()); }

  // Every task that held the app has ended (notifiers included).
  bool released() const {
    return eventually([&] { return app.use_count() == 1; });
  }
  FakeApp* operator->() const { return app.get(); }
  FakeApp& operator*() const { return *app; }
  operator shell::AppHandle() const { return app; }

  std::shared_ptr<FakeApp> app = make_command_app();
};

struct Answer {
  bool ok = false;
  shell::Json value;
};

// A call whose answer can be waited for.
class PendingCall {
 public:
  PendingCall(std::string command, shell::Json args, std::shared_ptr<shell::Window> window = nullptr) {
    auto promise = std::make_shared<std::promise<Answer>>();
    answer_ = promise->get_future();
    call_.command = std::move(command);
    call_.args = std::move(args);
    call_.caller.label = "main";
    call_.caller.window = std::move(window);
    call_.responder = shell::Responder([promise](bool ok, shell::Json value) {
      promise->set_value(Answer{ok, std::move(value)});
    });
  }
  shell::Invocation& invocation() { return call_; }
  bool answered() const { return answer_.wait_for(0s) == std::future_status::ready; }
  // The answer; a failed expectation when none came in time.
  Answer get() {
    if (answer_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << call_.command;
      return Answer{false, shell::Json("no answer")};
    }
    return answer_.get();
  }

 private:
  shell::Invocation call_;
  std::future<Answer> answer_;
};

inline std::unique_ptr<PendingCall> start_call(const shell::AppHandle& app, std::string command,
                                               shell::Json args = shell::Json::object(),
                                               std::shared_ptr<shell::Window> window = nullptr) {
  auto call = std::make_unique<PendingCall>(std::move(command), std::move(args), std::move(window));
  EXPECT_TRUE(dispatch_command(app, call->invocation()));
  return call;
}

inline Answer call(const shell::AppHandle& app, std::string command, shell::Json args = shell::Json::object(),
                   std::shared_ptr<shell::Window> window = nullptr) {
  return start_call(app, std::move(command), std::move(args), std::move(window))->get();
}

// A reply time limit that runs out when the test expires it; it keeps the
// limit each wait asked for.
class ManualTimer {
 public:
  ReplyTimer timer() {
    return [this](std::chrono::milliseconds limit) {
      asked_.push(limit);
      return wait();
    };
  }
  // Blocks until `n` waits have started in all.
  bool wait_started(std::size_t n) const { return started_.wait(n); }
  // The limit of each wait started, in order.
  std::vector<std::chrono::milliseconds> limits() const { return asked_.items(); }
  // Every wait running now runs out.
  void expire() { (void)fire_.send(0); }

 private:
  runtime::awaitable<void> wait() {
    auto fired = fire_.subscribe();
    started_.push(0);
    (void)co_await fired.recv();
  }

  runtime::BroadcastSender<int> fire_ = runtime::broadcast<int>(1).first;
  Recorder<int> started_;
  Recorder<std::chrono::milliseconds> asked_;
};

// How a fake service behaves once started.
struct ServiceScript {
  enum class First { SetToServiceSender, TapMacAddress, Undecodable, CloseWithoutMessage, NeverConnect };
  First first = First::SetToServiceSender;
  // The answer to each message; none when it gives nullopt.
  std::function<std::optional<ToAppMessages>(const ToServiceMessages&)> reply;
};

inline const tap_windows::MacAddress kMac{{0x02, 0xFF, 0x10, 0x00, 0x01, 0xAB}};

// Answers CreateOrOpenTap(true) with kMac and StartVpn with the first ping.
inline std::optional<ToAppMessages> standard_reply(const ToServiceMessages& m) {
  if (auto* tap = std::get_if<ToServiceMessages::CreateOrOpenTap>(&m.value)) {
    if (tap->reply_with_mac_address) return ToAppMessages{ToAppMessages::TapMacAddress{kMac}};
    return std::nullopt;
  }
  if (std::holds_alternative<ToServiceMessages::StartVpn>(m.value))
    return ToAppMessages{ToAppMessages::StatusReportFirsPingSucceed{}};
  return std::nullopt;
}

// One run of the service: a thread of the test process that connects to the
// app's one-shot server, as the real one does.
class FakeService {
 public:
  FakeService(std::vector<std::string> args, ServiceScript script) : args_(std::move(args)) {
    if (script.first == ServiceScript::First::NeverConnect) return;
    auto to_app = ipc::connect(args_.at(3));
    if (!to_app) {
      ADD_FAILURE() << "connect: " << to_app.error().display();
      return;
    }
    switch (script.first) {
      case ServiceScript::First::CloseWithoutMessage: return;  // `to_app` closes here
      case ServiceScript::First::TapMacAddress:
        EXPECT_TRUE(ipc::send_to_app(*to_app, ToAppMessages{ToAppMessages::TapMacAddress{kMac}}));
        to_app_ = *to_app;
        return;
      case ServiceScript::First::Undecodable:
        EXPECT_TRUE(to_app->send(ipc::Message{{0x09}, {}}));
        to_app_ = *to_app;
        return;
      default: break;
    }
    auto fresh = ipc::channel();
    if (!fresh) {
      ADD_FAILURE() << "channel: " << fresh.error().display();
      return;
    }
    EXPECT_TRUE(ipc::send_to_app(*to_app, ToAppMessages{ToAppMessages::SetToServiceSender{fresh->sender}}));
    to_app_ = *to_app;
    router_ = std::make_unique<ipc::Router>();
    auto reply = script.reply ? script.reply : standard_reply;
    router_->add_route(std::move(fresh->receiver), ipc::decode_to_service_message,
                       [this, reply, to_app = *to_app](std::expected<ToServiceMessages, ipc::SerializationError> m) {
                         if (!m) return;
                         received_.push(*m);
                         if (auto answer = reply(*m)) (void)ipc::send_to_app(to_app, std::move(*answer));
                       });
  }
  ~FakeService() { kill(); }

  const std::vector<std::string>& args() const { return args_; }

  std::expected<void, ipc::ChannelError> send(ToAppMessages message) {
    std::lock_guard lock(mutex_);
    if (!to_app_) return std::unexpected(ipc::ChannelError::disconnected());
    return ipc::send_to_app(*to_app_, std::move(message));
  }
  std::expected<void, ipc::ChannelError> send_raw(ipc::Message message) {
    std::lock_guard lock(mutex_);
    if (!to_app_) return std::unexpected(ipc::ChannelError::disconnected());
    return to_app_->send(std::move(message));
  }

  // Closes only the end the app sends on; the app's route stays.
  void drop_receiver() { router_.reset(); }
  // The process "ends": both ends close.
  void kill() {
    router_.reset();
    std::lock_guard lock(mutex_);
    to_app_.reset();
  }

  std::vector<ToServiceMessages> received() const { return received_.items(); }
  bool wait_received(std::size_t n) const { return received_.wait(n); }

 private:
  std::vector<std::string> args_;
  std::mutex mutex_;
  std::optional<ipc::Sender> to_app_;
  Recorder<ToServiceMessages> received_;
  std::unique_ptr<ipc::Router> router_;  // last: its callback uses the members above
};

// The Service Control Manager as the link sees it, with the service above.
class FakeScm {
 public:
  struct Config {
    std::optional<std::int32_t> open_error;  // an OS code
    std::optional<std::int32_t> query_error;
    std::optional<std::int32_t> start_error;
    std::optional<std::string> stop_wait_error;  // send_stop_and_wait
    std::optional<std::string> stop_by_name_error;
    bool stop_by_name_kills = true;  // a successful stop ends the service
    ServiceScript script;
    // Runs inside StartServiceW, before the service exists.
    std::function<void()> on_start;
  };

  ~FakeScm() {
    std::vector<std::shared_ptr<FakeService>> services;
    {
      std::lock_guard lock(mutex_);
      services.swap(services_);
    }
    services.clear();
  }

  Config& config() { return config_; }  // set before the calls start

  ServiceOperations operations() {
    ServiceOperations ops;
    ops.open = [this](std::uint32_t access) -> std::expected<OpenedService, wvs::ServiceError> {
      std::lock_guard lock(mutex_);
      opened_.push_back(access);
      if (config_.open_error)
        return std::unexpected(wvs::ServiceError::winapi(platform::IoError::from_os(*config_.open_error)));
      return OpenedService{};
    };
    ops.query_state = [this](const OpenedService&) -> std::expected<std::uint32_t, wvs::ServiceError> {
      std::lock_guard lock(mutex_);
      if (config_.query_error)
        return std::unexpected(wvs::ServiceError::winapi(platform::IoError::from_os(*config_.query_error)));
      return running_locked() ? scm::SERVICE_RUNNING : scm::SERVICE_STOPPED;
    };
    ops.send_stop_and_wait = [this](const OpenedService&, bool wait) -> std::expected<void, base::Error> {
      std::lock_guard lock(mutex_);
      stop_and_wait_calls_.push_back(wait);
      if (config_.stop_wait_error) return std::unexpected(base::Error(*config_.stop_wait_error));
      if (!services_.empty()) services_.back()->kill();
      running_ = false;
      return {};
    };
    ops.start = [this](const OpenedService&,
                       std::span<const std::u16string> args) -> std::expected<void, wvs::ServiceError> {
      if (config_.on_start) config_.on_start();
      std::vector<std::string> utf8;
      for (const auto& a : args) utf8.push_back(platform::from_utf16_lossy(a));
      std::lock_guard lock(mutex_);
      starts_.push_back(utf8);
      if (config_.start_error)
        return std::unexpected(wvs::ServiceError::winapi(platform::IoError::from_os(*config_.start_error)));
      services_.push_back(std::make_shared<FakeService>(std::move(utf8), config_.script));
      running_ = true;
      return {};
    };
    ops.stop_service_by_name = [this](bool wait) -> std::expected<void, base::Error> {
      std::lock_guard lock(mutex_);
      stops_by_name_.push_back(wait);
      if (config_.stop_by_name_error) return std::unexpected(base::Error(*config_.stop_by_name_error));
      if (config_.stop_by_name_kills) {
        if (!services_.empty()) services_.back()->kill();
        running_ = false;
      }
      return {};
    };
    return ops;
  }

  // A service "left over" from an earlier run of the app.
  void set_running(bool running) {
    std::lock_guard lock(mutex_);
    running_ = running;
  }

  std::shared_ptr<FakeService> service(std::size_t i = 0) {
    std::lock_guard lock(mutex_);
    return i < services_.size() ? services_[i] : nullptr;
  }
  std::vector<std::uint32_t> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::vector<std::string>> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<bool> stop_and_wait_calls() {
    std::lock_guard lock(mutex_);
    return stop_and_wait_calls_;
  }
  std::vector<bool> stops_by_name() {
    std::lock_guard lock(mutex_);
    return stops_by_name_;
  }

 private:
  bool running_locked() const { return running_; }

  std::mutex mutex_;
  Config config_;
  bool running_ = false;
  std::vector<std::uint32_t> opened_;
  std::vector<std::vector<std::string>> starts_;
  std::vector<bool> stop_and_wait_calls_;
  std::vector<bool> stops_by_name_;
  std::vector<std::shared_ptr<FakeService>> services_;
};

// An app with a ServiceControl over the fake manager, its own router and a
// manual reply timer.
struct Harness {
  explicit Harness(std::function<void(LinkSettings&)> tweak = {}) : control(make_control(tweak)) {
    app->state().manage(control);
  }
  ~Harness() {
    // The routes go first, while the app they reset is still alive.
    router.reset();
  }

  // Runs `task` on the app's runtime and waits for it.
  template <typename T>
  T run(runtime::awaitable<T> task) {
    return app->runtime().block_on(std::move(task));
  }

  bool linked() {
    auto check = [](ServiceControl c) -> runtime::awaitable<bool> {
      auto locked = co_await c.lock();
      co_return locked.slot().has_value();
    };
    return run(check(control));
  }

  // A receiver of the link's broadcast from now on.
  Replies subscribe() {
    auto make = [](ServiceControl c) -> runtime::awaitable<Replies> {
      auto locked = co_await c.lock();
      co_return locked.slot()->replies.resubscribe();
    };
    return run(make(control));
  }

  // Waits until `probe` has seen `n` more values (lost ones counted).
  void drain(Replies& probe, std::uint64_t n) {
    auto read = [](Replies& r, std::uint64_t count) -> runtime::awaitable<bool> {
      std::uint64_t seen = 0;
      while (seen < count) {
        auto got = co_await r.recv();
        if (got.is_closed()) co_return false;
        seen += got.is_lagged() ? got.lagged() : 1;
      }
      co_return true;
    };
    EXPECT_TRUE(run(read(probe, n)));
  }

  bool tasks_done() { return app.released(); }

  TempHostRoot root;
  FakeScm scm;
  ManualTimer timer;
  std::unique_ptr<ipc::Router> router = std::make_unique<ipc::Router>();
  AppOwner app;
  ServiceControl control;

 private:
  ServiceControl make_control(const std::function<void(LinkSettings&)>& tweak) {
    LinkSettings settings;
    settings.service = scm.operations();
    settings.reply_timer = timer.timer();
    settings.router = router.get();
    if (tweak) tweak(settings);
    return new_service_control(std::move(settings));
  }
};

}  // namespace commands::testing
