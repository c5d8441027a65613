#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "windows_vpn_service/service_main.hpp"

namespace {

using namespace windows_vpn_service;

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
  std::vector<std::string> name{"Quarro LAN"};
  EXPECT_EQ(fmt_service_usage_text(name), kServiceUsage);
}

TEST(ServiceArgsParse, Table) {
  const std::string n = "Quarro LAN";
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string logging_directory;
    std::string ipc_server_name;
    bool early_success = false;
  };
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
  EXPECT_NE(pos_i, std::string::npos);
}

TEST(ServiceRoute, ForwardsDecodedMessagesAndLogsDecodeFailures) {
  auto& capture = base::log::testing::CaptureLogger::install();
  auto [ctl_tx, ctl_rx] = runtime::unbounded_channel<StopSignal>();
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<ipc::ToServiceMessages>();
  RouteEnds ends;
  ends.control_events = ctl_tx;
  ends.app_messages = std::move(msg_tx);
  forward_to_service_message(ends, ipc::ToServiceMessages{ipc::ToServiceMessages::CreateOrOpenTap{true}});
  forward_to_service_message(ends, std::unexpected(ipc::SerializationError{}));
  forward_to_service_message(ends, ipc::ToServiceMessages{ipc::ToServiceMessages::Shutdown{}});
  EXPECT_EQ(msg_rx.size(), 2u);
  EXPECT_TRUE(capture.contains(base::log::Level::Error, "quarro_lan_client::windows_vpn_service",
                               "Serialization/Deserialization error"));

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

void call_service_main(std::vector<std::u16string> args) {
  std::vector<char16_t*> argv;
  for (auto& a : args) argv.push_back(a.data());
  service_main(static_cast<std::uint32_t>(argv.size()), argv.data());
}

TEST(ServiceMainDeathTest, EarlyEnds) {
  std::u16string unpaired = u"--logging-directory";
  unpaired.push_back(static_cast<char16_t>(0xD800));
  EXPECT_EXIT(call_service_main({u"Quarro LAN", unpaired}), testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(call_service_main({u"Quarro LAN"}), testing::KilledBySignal(SIGABRT),
              "called `Result::unwrap\\(\\)` on an `Err` value: EarlyExit \\{ output: \"Required options not provided:"
              ".*status: Err\\(\\(\\)\\) \\}");
  EXPECT_EXIT(call_service_main({u"Quarro LAN", u"--help"}), testing::KilledBySignal(SIGABRT),
              "EarlyExit \\{ output: \"Usage: Quarro LAN --logging-directory.*status: Ok\\(\\(\\)\\) \\}");
  EXPECT_EXIT(call_service_main({}), testing::KilledBySignal(SIGABRT), "index out of bounds");
}

}  // namespace
