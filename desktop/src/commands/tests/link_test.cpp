// The link to the admin service: its start-up, its failures and its end.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "commands/service_connection.hpp"
#include "commands/vpn_commands.hpp"
#include "platform/win32_error_codes.hpp"
#include "test_support.hpp"

namespace commands::testing {
namespace {

using shell::Json;

// The reply the service sends for a tap request, written as the JSON the command answers with.
const Json kMacJson = Json::parse("[2,255,16,0,1,171]");

// The service received CreateOrOpenTap with these flags, in this order.
void expect_taps(FakeService& service, std::vector<bool> flags) {
  // Messages reach the service asynchronously. The wait stops the test before the comparison if
  // fewer than flags.size() arrive.
  ASSERT_TRUE(service.wait_received(flags.size()));
  std::vector<ToServiceMessages> expected;
  for (bool flag : flags) expected.push_back(ToServiceMessages{ToServiceMessages::CreateOrOpenTap{flag}});
  EXPECT_EQ(service.received(), expected);
}

TEST(Link, StartsTheServiceWithItsArgumentsAndKeepsTheLink) {
  Harness h;
  // The log directory is passed verbatim as the value after --logging-directory.
  h.app->set_log_dir("/home/someone/.local/share/org.quarro.lan.test/logs");
  auto answer = call(h.app, "start_tap_and_get_mac_address");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.dump(), "[2,255,16,0,1,171]");

  // Exactly one open of the service, with this access value.
  EXPECT_EQ(h.scm.opened(), std::vector<std::uint32_t>{0x34});
  EXPECT_TRUE(h.scm.stop_and_wait_calls().empty());  // it was not running
  ASSERT_EQ(h.scm.starts().size(), 1u);
  const auto args = h.scm.starts()[0];
  // Two flag and value pairs: the log directory, then the server name.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "--logging-directory");
  EXPECT_EQ(args[1], "/home/someone/.local/share/org.quarro.lan.test/logs");
  EXPECT_EQ(args[2], "--ipc-server-name");
  EXPECT_TRUE(ipc::is_uuid_text(args[3])) << args[3];
  EXPECT_EQ(args[3][14], '4');  // version 4
  // The server name uses lowercase hex only.
  for (char c : args[3]) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  EXPECT_TRUE(h.linked());

  // A held link is used as it is: no manager call, no second service.
  answer = call(h.app, "start_tap_and_get_mac_address");
  EXPECT_EQ(answer.value, kMacJson);
  EXPECT_EQ(h.scm.opened().size(), 1u);
  EXPECT_EQ(h.scm.starts().size(), 1u);
  // Both commands sent CreateOrOpenTap with true, in call order, over the one link.
  expect_taps(*h.scm.service(), {true, true});
}

TEST(Link, ARunningServiceIsStoppedAndStartedForThisServer) {
  Harness h;
  // With the service already running, one stop-and-wait is made before the single start.
  h.scm.set_running(true);
  EXPECT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  EXPECT_EQ(h.scm.stop_and_wait_calls(), std::vector<bool>{true});
  EXPECT_EQ(h.scm.starts().size(), 1u);
}

TEST(Link, FailuresLeaveNoLinkAndTheNextCallStartsOver) {
  struct Row {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string text;
    std::size_t starts;               // StartServiceW calls
    std::vector<bool> stops_by_name;  // the handshake's stop
  };
  // Failures before the manager start have a start count of 0, and those after it have 1. Only a
  // first message of the wrong kind makes the handshake stop the service by name, whether or not
  // that stop succeeds.
  const std::vector<Row> rows = {
      {"no one-shot server",
       [](Harness& h) { std::ofstream(h.root.path() / "run") << "a file where a directory belongs"; },
       platform::IoError::from_errno(ENOTDIR).display(),
       0,
       {}},
      {"no log directory", [](Harness& h) { h.app->set_log_dir(std::nullopt); }, "unknown path", 0, {}},
      {"not installed",
       [](Harness& h) { h.scm.config().open_error = platform::ERROR_SERVICE_DOES_NOT_EXIST; },
       "IO error in winapi call",
       0,
       {}},
      {"access denied",
       [](Harness& h) { h.scm.config().open_error = platform::ERROR_ACCESS_DENIED; },
       "IO error in winapi call",
       0,
       {}},
      {"status query fails",
       [](Harness& h) { h.scm.config().query_error = platform::ERROR_ACCESS_DENIED; },
       "IO error in winapi call",
       0,
       {}},
      {"running service does not stop",
       [](Harness& h) {
         h.scm.set_running(true);
         // The stop-wait error text becomes the command's answer unchanged.
         h.scm.config().stop_wait_error = "Timeout while waiting for service to stop";
       },
       "Timeout while waiting for service to stop",
       0,
       {}},
      {"NUL in the log directory",
       [](Harness& h) { h.app->set_log_dir(std::filesystem::path(std::string("/tmp/a\0b", 8))); },
       "start argument contains a nul byte",
       0,
       {}},
      {"start refused",
       [](Harness& h) { h.scm.config().start_error = platform::ERROR_SERVICE_DISABLED; },
       "IO error in winapi call",
       1,
       {}},
      {"service never connects",
       [](Harness& h) { h.scm.config().script.first = ServiceScript::First::NeverConnect; },
       "Error in IO: timed out.",
       1,
       {}},
      {"closed without a message",
       [](Harness& h) { h.scm.config().script.first = ServiceScript::First::CloseWithoutMessage; },
       "Ipc Disconnected.",
       1,
       {}},
      {"undecodable first message",
       [](Harness& h) { h.scm.config().script.first = ServiceScript::First::Undecodable; },
       "Error in decoding or encoding: Serialization/Deserialization error.",
       1,
       {}},
      {"first message of another kind",
       [](Harness& h) { h.scm.config().script.first = ServiceScript::First::TapMacAddress; },
       "The initial message sent from service is not a `ToAppMessages::SetToServiceSender`",
       1,
       {true}},
      {"first message of another kind, stop fails",
       [](Harness& h) {
         h.scm.config().script.first = ServiceScript::First::TapMacAddress;
         h.scm.config().stop_by_name_error = "IO error in winapi call";
       },
       "Failed to stop the service",
       1,
       {true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A short first-message limit makes the never-connects row fail quickly, with the IO timeout
    // text.
    Harness h([](LinkSettings& s) { s.first_message_limit = 200ms; });
    row.setup(h);
    auto answer = call(h.app, "start_tap_and_get_mac_address");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(row.text));
    EXPECT_EQ(h.scm.starts().size(), row.starts);
    EXPECT_EQ(h.scm.stops_by_name(), row.stops_by_name);
    // No failure row leaves a link held, so the next call starts from the beginning.
    EXPECT_FALSE(h.linked());
    if (row.stops_by_name.empty()) continue;
    // The receiving end the first message came on was let go.
    EXPECT_TRUE(
        eventually([&] { return !h.scm.service()->send(ToAppMessages{ToAppMessages::StatusReportVpnPingFailed{}}); }));
  }
}

TEST(Link, NotInstalledIsReportedAndTheNextCallTriesAgain) {
  auto& log = base::log::testing::CaptureLogger::install();
  Harness h;
  h.scm.config().open_error = platform::ERROR_SERVICE_DOES_NOT_EXIST;
  // Preload finds the service not installed. It logs one error and holds no link.
  h.run(preload_service(h.app));
  std::vector<std::string> errors;
  for (const auto& r : log.records())
    if (r.level == base::log::Level::Error && r.target == COMMANDS_LOG_TARGET) errors.push_back(r.message);
  EXPECT_EQ(errors, std::vector<std::string>{"Failed to preload service: IO error in winapi call"});
  EXPECT_FALSE(h.linked());

  // With the open error cleared, the command opens the service again, which makes two opens in
  // all.
  h.scm.config().open_error.reset();
  EXPECT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  EXPECT_EQ(h.scm.opened().size(), 2u);
}

TEST(Link, PreloadAndACommandShareOneLinkInArrivalOrder) {
  Harness h;
  std::promise<void> entered;
  std::promise<void> go;
  auto go_future = go.get_future().share();
  // The start signals entered and then blocks until go is set, which keeps preload inside the
  // lock.
  h.scm.config().on_start = [&entered, go_future] {
    entered.set_value();
    go_future.wait();
  };
  auto preload = runtime::spawn(h.app->runtime().executor(), preload_service(h.app));
  // The preload holds the lock inside the service start when the command comes.
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  // The command arrives while preload still holds the lock, so it must wait for preload's link.
  auto command = start_call(h.app, "start_tap_and_get_mac_address");
  go.set_value();
  EXPECT_EQ(command->get().value, kMacJson);

  EXPECT_EQ(h.scm.starts().size(), 1u);
  // A single start, and preload's false request reaches the service before the command's true one:
  // the lock serves them in arrival order.
  expect_taps(*h.scm.service(), {false, true});
}

TEST(Link, AnUndecodableLaterMessageIsLoggedAndTheLinkGoesOn) {
  auto& log = base::log::testing::CaptureLogger::install();
  Harness h;
  ASSERT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  // These bytes do not decode as a message. The error is logged and the link stays up.
  ASSERT_TRUE(h.scm.service()->send_raw(ipc::Message{{0x07, 0x01}, {}}));
  EXPECT_TRUE(eventually([&] {
    return log.contains(base::log::Level::Error, COMMANDS_LOG_TARGET, "Serialization/Deserialization error");
  }));
  EXPECT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  // The link survived the bad message, so no second start was needed.
  EXPECT_EQ(h.scm.starts().size(), 1u);
}

TEST(Link, ServiceEndClearsTheLinkAndTheNextCallStartsAFreshService) {
  Harness h;
  ASSERT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  auto first = h.scm.service(0);
  // When the service ends, the link is cleared, and eventually waits for the clearing to show.
  first->kill();
  EXPECT_TRUE(eventually([&] { return !h.linked(); }));

  EXPECT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  const auto starts = h.scm.starts();
  ASSERT_EQ(starts.size(), 2u);
  // Each start gets a fresh server name.
  EXPECT_NE(starts[0][3], starts[1][3]);  // a new server name
}

TEST(Link, ALaterSetToServiceSenderIsSkippedAndItsEndClosed) {
  Harness h;
  ASSERT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  // A separate channel. Its sender is handed to the app inside a SetToServiceSender.
  auto extra = ipc::channel();
  ASSERT_TRUE(extra);
  // The probe subscription is drained of one message, so the app has received the handover before
  // the next call.
  auto probe = h.subscribe();
  ASSERT_TRUE(h.scm.service()->send(ToAppMessages{ToAppMessages::SetToServiceSender{extra->sender}}));
  h.drain(probe, 1);
  // The handover message is skipped, and the command still gets its reply.
  EXPECT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  // The app let go of the end it was handed: its channel has closed.
  auto end = extra->receiver.recv_for(kPatience);
  ASSERT_FALSE(end);
  // The channel reports disconnected, which shows that the app closed the sender it was handed
  // instead of keeping it.
  EXPECT_TRUE(end.error().is_disconnected());
}

}  // namespace
}  // namespace commands::testing
