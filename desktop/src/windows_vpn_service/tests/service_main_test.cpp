/*
 * Tests the VPN service's startup path: argument parsing and its usage text, the routing of
 * decoded app messages and stop signals through RouteEnds, drive_service with a faked
 * ServiceEnvironment, and service_main's early exits. parse_service_args returns either
 * ServiceArgs or an early-exit value whose success flag separates a help request from a usage
 * error. The route tests show that forward_to_service_message queues only decoded messages, and
 * that release_route sends one stop signal and drops both senders. The body test plays the app
 * over a one-shot IPC server and records which thread each faked hook ran on.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "ipc/app_messages.hpp"
#include "ipc/channel.hpp"
#include "windows_vpn_service/service_main.hpp"

namespace {

using namespace windows_vpn_service;

// Exact expected text, shared by the usage test and the help cases below, so any change to option
// names or help wording must be made here too.
const std::string kServiceUsage =
    "Usage: Quarro LAN --logging-directory <logging-directory> --ipc-server-name <ipc-server-name>\n"
    "\n"
    "Quarro VPN service for setting up TAP device as admin\n"
    "\n"
    "Options:\n"
    "  --logging-directory\n"
    "                    service logging directory\n"
    "  --ipc-server-name IPC server (the app) name to connect to\n"
    "  --help, help      display usage information\n";

TEST(ServiceArgsParse, UsageText) {
  // The vector holds only the program name, which reappears after "Usage:" in the expected text.
  std::vector<std::string> name{"Quarro LAN"};
  EXPECT_EQ(fmt_service_usage_text(name), kServiceUsage);
}

TEST(ServiceArgsParse, Table) {
  const std::string n = "Quarro LAN";
  // ok says whether ServiceArgs is expected; early_success is checked only on failure and is true
  // just for help requests, whose output must equal the usage text.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string logging_directory;
    std::string ipc_server_name;
    bool early_success = false;
  };
  // Option order is free, while a repeated option, a missing option or a trailing positional
  // argument is rejected with success false.
  const Case cases[] = {
      {{n, "--logging-directory", "C:\\logs dir", "--ipc-server-name", "abc"}, true, "C:\\logs dir", "abc"},
      {{n, "--ipc-server-name", "abc", "--logging-directory", "/l"}, true, "/l", "abc"},
      // A value is taken as it is, even when it looks like an option.
      {{n, "--logging-directory", "--ipc-server-name", "--ipc-server-name", "x"}, true, "--ipc-server-name", "x"},
      {{n}, false, "", ""},
      {{n, "--logging-directory", "/l"}, false, "", ""},
      {{n, "--logging-directory"}, false, "", ""},
      {{n, "--logging-directory", "/l", "--logging-directory", "/m", "--ipc-server-name", "x"}, false, "", ""},
      {{n, "--logging-directory", "/l", "--ipc-server-name", "x", "extra"}, false, "", ""},
      {{n, "--help"}, false, "", "", true},
      {{n, "help"}, false, "", "", true},
  };
  for (const auto& c : cases) {
    auto r = parse_service_args(c.args);
    ASSERT_EQ(r.has_value(), c.ok) << c.args.size();
    if (r) {
      EXPECT_EQ(r->logging_directory, c.logging_directory);
      EXPECT_EQ(r->ipc_server_name, c.ipc_server_name);
    } else {
      // Errors and help share the error branch, and only the success flag tells them apart.
      EXPECT_EQ(r.error().success, c.early_success);
      if (c.early_success) {
        EXPECT_EQ(r.error().output, kServiceUsage);
      }
    }
  }
  auto missing = parse_service_args(std::vector<std::string>{n});
  ASSERT_FALSE(missing);
  // Both are named, the logging directory first.
  auto pos_l = missing.error().output.find("--logging-directory");
  auto pos_i = missing.error().output.find("--ipc-server-name");
  EXPECT_LT(pos_l, pos_i);
  // Together with the EXPECT_LT above this proves both names were found, since pos_l < pos_i and
  // pos_i is not npos, which is the largest value.
  EXPECT_NE(pos_i, std::string::npos);
}

// The middle of three forwarded messages is a decode failure, so only two reach the app-message
// channel and the failure is logged at Error level under the service's log target.
TEST(ServiceRoute, ForwardsDecodedMessagesAndLogsDecodeFailures) {
  auto& capture = base::log::testing::CaptureLogger::install();
  auto [ctl_tx, ctl_rx] = runtime::unbounded_channel<StopSignal>();
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<ipc::ToServiceMessages>();
  // control_events gets a copy of ctl_tx and app_messages gets the moved msg_tx, which leaves ends
  // holding the only app-message sender.
  RouteEnds ends;
  ends.control_events = ctl_tx;
  ends.app_messages = std::move(msg_tx);
  forward_to_service_message(ends, ipc::ToServiceMessages{ipc::ToServiceMessages::CreateOrOpenTap{true}});
  forward_to_service_message(ends, std::unexpected(ipc::SerializationError{}));
  forward_to_service_message(ends, ipc::ToServiceMessages{ipc::ToServiceMessages::Shutdown{}});
  EXPECT_EQ(msg_rx.size(), 2u);
  EXPECT_TRUE(capture.contains(base::log::Level::Error, "quarro_lan_client::windows_vpn_service",
                               "Serialization/Deserialization error"));

  // release_route puts one StopSignal on control_events and empties both ends; because ends held
  // the last app-message sender, the receiver drains its two queued messages and then reports
  // closed.
  release_route(ends);
  EXPECT_EQ(ctl_rx.size(), 1u);
  EXPECT_FALSE(ends.control_events);
  // The two queued messages are still there, then the channel reports closed.
  ASSERT_TRUE(msg_rx.try_recv());
  ASSERT_TRUE(msg_rx.try_recv());
  auto closed = msg_rx.try_recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), runtime::TryRecvError::closed);
}

// Both receivers die at the end of the inner block, so forwarding and releasing run against closed
// channels; the test only requires that neither call fails the test and that app_messages ends up
// empty.
TEST(ServiceRoute, ReleaseAfterTheLoopHasGoneIsSilent) {
  RouteEnds ends;
  {
    auto [ctl_tx, ctl_rx] = runtime::unbounded_channel<StopSignal>();
    auto [msg_tx, msg_rx] = runtime::unbounded_channel<ipc::ToServiceMessages>();
    ends.control_events = ctl_tx;
    ends.app_messages = std::move(msg_tx);
  }
  forward_to_service_message(ends, ipc::ToServiceMessages{ipc::ToServiceMessages::Shutdown{}});
  release_route(ends);
  EXPECT_FALSE(ends.app_messages);
}

// The service as service_main runs it after parsing its arguments, with its
// surroundings faked: the body and the loop's blocking work run on the
// service main's own thread, the session on the runtime's workers.
TEST(ServiceBody, RunsOnTheServiceMainThreadAndSessionsOnTheWorkers) {
  base::log::testing::CaptureLogger::install();
  // The one-shot server stands in for the app: its name is passed to drive_service as the IPC
  // server name, and accept_for returns the service's connection together with its first message.
  auto created = ipc::OneShotServer::create();
  ASSERT_TRUE(created);

  // Guards the three thread ids, which are written from the service thread and the runtime workers
  // and read only after join.
  std::mutex mutex;
  std::optional<std::thread::id> install_thread, mac_thread, session_thread;
  std::promise<void> session_started;
  ServiceEnvironment env;
  // The service-manager hooks succeed without doing anything, so drive_service goes straight on to
  // its message loop.
  env.register_control_handler =
      [](const ControlEventSender&) -> std::expected<platform::scm::ServiceStatusHandle, ServiceError> {
    return platform::scm::ServiceStatusHandle{};
  };
  env.report_service_running = [](platform::scm::ServiceStatusHandle) -> std::expected<void, ServiceError> {
    return {};
  };
  env.report_service_stopped = env.report_service_running;
  env.remove_speed_limit_policy = []() -> std::expected<void, platform::IoError> { return {}; };
  // Fills an empty slot so the later MAC lookup and session have an adapter to use, and records
  // the calling thread.
  env.loop.install_and_open_tap_device = [&](AdapterSlot& slot) -> std::expected<void, std::string> {
    std::lock_guard lock(mutex);
    install_thread = std::this_thread::get_id();
    if (!slot) slot.emplace();
    return {};
  };
  env.loop.get_tap_mac = [&](const tap_windows::TapAdapter&) -> std::expected<tap_windows::MacAddress, std::string> {
    std::lock_guard lock(mutex);
    mac_thread = std::this_thread::get_id();
    return tap_windows::MacAddress{};
  };
  env.loop.set_speed_limit_policy = [](ipc::Ipv4Address, std::uint32_t) {};
  env.loop.run_vpn_session = [&](tap_windows::TapAdapter, ipc::SocketAddress, ipc::Ipv4Address, ipc::Ipv4Address,
                                 shared::SessionCipher, ipc::Sender, runtime::Sender<bool>,
                                 runtime::Receiver<bool>) -> boost::asio::awaitable<void> {
    // State is passed as coroutine parameters rather than lambda captures, because the lambda
    // object is a temporary destroyed after this call, while parameters are stored in the
    // coroutine frame.
    return [](std::mutex& m, std::optional<std::thread::id>& seen,
              std::promise<void>& started) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(m);
        seen = std::this_thread::get_id();
      }
      // Releases the test thread waiting below; a promise can be set only once, which matches the
      // single StartVpn sent.
      started.set_value();
      co_return;
    }(mutex, session_thread, session_started);
  };

  std::thread::id service_main_thread;
  // The thread id is recorded before drive_service, which blocks until the service stops, and is
  // read only after join.
  std::thread service([&, name = created->name] {
    service_main_thread = std::this_thread::get_id();
    drive_service(ServiceArgs{"/tmp/quarro-service-body-test", name}, std::move(env));
  });
  // The exchange must run in this order: accept the connection, find SetToServiceSender first,
  // send CreateOrOpenTap and wait for a reply, then send StartVpn and wait for the session. Each
  // wait is bounded at 30 seconds.
  auto accepted = created->server.accept_for(std::chrono::seconds(30));
  ASSERT_TRUE(accepted);
  auto first = ipc::decode_to_app_message(std::move(accepted->first_message));
  ASSERT_TRUE(first);
  auto* set = std::get_if<ipc::ToAppMessages::SetToServiceSender>(&first->value);
  ASSERT_NE(set, nullptr);
  std::optional<ipc::Sender> to_service(std::move(set->sender));
  ASSERT_TRUE(ipc::send_to_service(*to_service, {ipc::ToServiceMessages::CreateOrOpenTap{true}}));
  // Only the arrival of the reply is checked; its content is never decoded.
  auto mac = accepted->receiver.recv_for(std::chrono::seconds(30));
  ASSERT_TRUE(mac);
  ipc::VpnParameters p;
  // Only the server address is set; every other VPN parameter keeps its default.
  p.server_address = ipc::SocketAddressV4{{198, 18, 0, 1}, 7000};
  ASSERT_TRUE(ipc::send_to_service(*to_service, {ipc::ToServiceMessages::StartVpn{p}}));
  ASSERT_EQ(session_started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  to_service.reset();  // the app lets go of its end: the service stops
  service.join();

  std::lock_guard lock(mutex);
  // Tap installation and the MAC lookup must run on the thread that called drive_service, and the
  // session on a different one.
  EXPECT_EQ(install_thread, service_main_thread);
  EXPECT_EQ(mac_thread, service_main_thread);
  ASSERT_TRUE(session_thread);
  EXPECT_NE(session_thread, service_main_thread);
}

// argv points into the buffers of args, which lives as this function's by-value parameter until
// service_main returns.
void call_service_main(std::vector<std::u16string> args) {
  std::vector<char16_t*> argv;
  for (auto& a : args) argv.push_back(a.data());
  service_main(static_cast<std::uint32_t>(argv.size()), argv.data());
}

// EXPECT_EXIT runs each call in a child process. A lone 0xD800 is an unpaired surrogate, so
// converting the argument fails and the process exits with code 1 and empty stderr. Missing
// options, help and an empty argv all end in SIGABRT.
TEST(ServiceMainDeathTest, EarlyEnds) {
  std::u16string unpaired = u"--logging-directory";
  unpaired.push_back(static_cast<char16_t>(0xD800));
  EXPECT_EXIT(call_service_main({u"Quarro LAN", unpaired}), testing::ExitedWithCode(1), "^$");
  // The regex requires stderr to show the early-exit value with an Err status for missing options
  // and an Ok status for help.
  EXPECT_EXIT(call_service_main({u"Quarro LAN"}), testing::KilledBySignal(SIGABRT),
              "called `Result::unwrap\\(\\)` on an `Err` value: EarlyExit \\{ output: \"Required options not provided:"
              ".*status: Err\\(\\(\\)\\) \\}");
  EXPECT_EXIT(call_service_main({u"Quarro LAN", u"--help"}), testing::KilledBySignal(SIGABRT),
              "EarlyExit \\{ output: \"Usage: Quarro LAN --logging-directory.*status: Ok\\(\\(\\)\\) \\}");
  EXPECT_EXIT(call_service_main({}), testing::KilledBySignal(SIGABRT), "index out of bounds");
}

}  // namespace
