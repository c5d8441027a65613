// The VPN commands over a live link: the reply wait, its time limit, the
// ping-failed notifiers and the service stop.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "commands/vpn_commands.hpp"
#include "test_support.hpp"

namespace commands::testing {
namespace {

using shell::Json;

// The JSON array the MAC commands answer with, holding kMac's six bytes as decimal numbers.
const Json kMacJson = Json::parse("[2,255,16,0,1,171]");
const ToAppMessages kPingFailed{ToAppMessages::StatusReportVpnPingFailed{}};

// The session id runs 0..15 and the key 255..240, so a swapped or reordered array would not match
// the expectation built in the first test.
Json connect_args() {
  std::vector<int> session_id, key;
  for (int i = 0; i < 16; ++i) {
    session_id.push_back(i);
    key.push_back(255 - i);
  }
  return Json{{"serverAddress", "[2001:db8::1]:4000"},
              {"sessionId", session_id},
              {"encryptionKey", key},
              {"ipAddress", "10.0.0.2"},
              {"ipMask", "255.255.255.0"},
              {"speedLimitBitsPerSecond", 4294967295u}};
}

// Answers nothing to the first `silent` requests of any kind.
std::function<std::optional<ToAppMessages>(const ToServiceMessages&)> silent_first(int silent) {
  // fetch_add returns the old count. With silent = 2, requests 0 and 1 get no answer and request 2
  // onward gets standard_reply; the count is shared by every copy of the returned function.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [count, silent](const ToServiceMessages& m) -> std::optional<ToAppMessages> {
    if (count->fetch_add(1) < silent) return std::nullopt;
    return standard_reply(m);
  };
}

// Also checks that every event recorded so far has a null payload, not only the ones named.
std::size_t count_events(const FakeApp& app, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [event, payload] : app.events()) {
    EXPECT_EQ(payload, Json(nullptr));
    if (event == name) ++n;
  }
  return n;
}

// One more ping-failed report, then the service ends: the events every
// notifier raised by the time all of them have ended.
std::size_t events_after_last_report(Harness& h, std::size_t expected_at_least) {
  // Killing the service ends the link and with it every notifier, so once tasks_done holds, no
  // more events can arrive and the count is final.
  EXPECT_TRUE(h.scm.service()->send(kPingFailed));
  EXPECT_TRUE(h.app->wait_events(expected_at_least));
  h.scm.service()->kill();
  EXPECT_TRUE(h.tasks_done());
  return count_events(*h.app, "pingfailed");
}

TEST(VpnCommands, ConnectHandsTheParametersOverAndAnswersNull) {
  Harness h;
  auto answer = call(h.app, "connect_vpn", connect_args());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json(nullptr));
  auto service = h.scm.service();
  ASSERT_TRUE(service->wait_received(1));
  ipc::VpnParameters expected;
  expected.server_address =
      ipc::SocketAddressV6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4000, 0, 0};
  expected.ip_address = {10, 0, 0, 2};
  expected.ip_mask = {255, 255, 255, 0};
  for (std::uint8_t i = 0; i < 16; ++i) {
    expected.session_cipher.session_id[i] = i;
    expected.session_cipher.encryption_key[i] = static_cast<std::uint8_t>(255 - i);
  }
  expected.speed_limit_bits_per_second = 4294967295u;
  EXPECT_EQ(service->received()[0], ToServiceMessages{ToServiceMessages::StartVpn{expected}});
}

TEST(VpnCommands, AQueuedPingFailedIsSkippedByTheWait) {
  Harness h;
  // The first call starts the service and creates the link the later steps use.
  ASSERT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  auto probe = h.subscribe();
  ASSERT_TRUE(h.scm.service()->send(kPingFailed));
  // Draining makes sure the report is already on the link's broadcast before the next call starts
  // its wait, which must pass over it to reach the MAC.
  h.drain(probe, 1);
  EXPECT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  // No connect has run, so no notifier exists to turn the report into an event.
  EXPECT_EQ(count_events(*h.app, "pingfailed"), 0u);  // no notifier runs yet
}

TEST(VpnCommands, ALateReplyIsReturnedAtOnceByTheNextWait) {
  Harness h;
  // The first call's request and the second call's request both go unanswered, so the only MAC the
  // second call can return is the late one sent by hand.
  h.scm.config().script.reply = silent_first(2);
  // The stop that follows the timeout fails, which is why the service and its link survive.
  h.scm.config().stop_by_name_error = "Timeout while waiting for service to stop";
  auto first = start_call(h.app, "start_tap_and_get_mac_address");
  ASSERT_TRUE(h.timer.wait_started(1));
  EXPECT_EQ(h.timer.limits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
  h.timer.expire();
  auto answer = first->get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("Timeout while waiting for service to stop"));
  EXPECT_EQ(h.scm.stops_by_name(), std::vector<bool>{true});
  EXPECT_TRUE(h.linked());  // the stop failed: the service and its link remain

  // The reply comes too late for that wait; the next one finds it queued.
  auto probe = h.subscribe();
  // A MAC unlike kMac, so the answer proves the queued late reply was used.
  const tap_windows::MacAddress late{{0x02, 0x00, 0x00, 0x00, 0x00, 0x07}};
  ASSERT_TRUE(h.scm.service()->send(ToAppMessages{ToAppMessages::TapMacAddress{late}}));
  h.drain(probe, 1);
  answer = call(h.app, "start_tap_and_get_mac_address");  // answered with nothing
  EXPECT_EQ(answer.value, Json::parse("[2,0,0,0,0,7]"));
  // The second call reused the running service rather than starting a new one.
  EXPECT_EQ(h.scm.starts().size(), 1u);
}

TEST(VpnCommands, MoreThanSixteenQueuedLosesTheConnectionAndStillStartsANotifier) {
  Harness h;
  ASSERT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  auto probe = h.subscribe();
  // Seventeen unread reports overflow the link's queue, so connect_vpn's wait sees lost messages
  // and answers the lost-connection error, while the link itself is kept.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(h.scm.service()->send(kPingFailed));
  h.drain(probe, 17);
  auto answer = call(h.app, "connect_vpn", connect_args());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("Lost connection with VPN service"));
  EXPECT_TRUE(h.linked());

  // The failed connect still started one notifier: one more report gives exactly one event.
  EXPECT_EQ(events_after_last_report(h, 1), 1u);
}

TEST(VpnCommands, NoFirstPingInTimeStopsTheServiceAndStartsNoNotifier) {
  Harness h;
  // The first StartVpn gets no first ping, so the first connect waits for its limit.
  h.scm.config().script.reply = silent_first(1);
  h.scm.config().stop_by_name_kills = false;  // reported stopped, yet it stays to show any notifier
  auto pending = start_call(h.app, "connect_vpn", connect_args());
  ASSERT_TRUE(h.timer.wait_started(1));
  EXPECT_EQ(h.timer.limits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
  // The stop happens only after the limit runs out, not when the wait starts.
  EXPECT_TRUE(h.scm.stops_by_name().empty());
  h.timer.expire();
  auto answer = pending->get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("Timed out when waiting for VPN service respond"));
  EXPECT_EQ(h.scm.stops_by_name(), std::vector<bool>{true});

  // One successful connect later: exactly one notifier on the link.
  ASSERT_TRUE(h.scm.service()->send(kPingFailed));
  // This connect's wait passes over the report sent just before it. The single event that follows
  // shows the timed-out connect added no notifier and this connect added one.
  EXPECT_EQ(call(h.app, "connect_vpn", connect_args()).value, Json(nullptr));
  EXPECT_EQ(events_after_last_report(h, 1), 1u);
}

TEST(VpnCommands, EachConnectAddsANotifierUntilTheServiceStops) {
  Harness h;
  // Two connects give two notifiers, so each report raises two events: 2 after one report, 4 after
  // two.
  EXPECT_EQ(call(h.app, "connect_vpn", connect_args()).value, Json(nullptr));
  EXPECT_EQ(call(h.app, "connect_vpn", connect_args()).value, Json(nullptr));
  auto service = h.scm.service();
  ASSERT_TRUE(service->send(kPingFailed));
  EXPECT_TRUE(h.app->wait_events(2));
  ASSERT_TRUE(service->send(kPingFailed));
  EXPECT_TRUE(h.app->wait_events(4));

  EXPECT_EQ(call(h.app, "stop_vpn_service").value, Json(nullptr));
  EXPECT_TRUE(h.tasks_done());  // both notifiers ended with the link
  EXPECT_FALSE(h.linked());
  EXPECT_EQ(count_events(*h.app, "pingfailed"), 4u);
}

TEST(VpnCommands, AFailedEmitIsLoggedAndTheNotifierGoesOn) {
  auto& log = base::log::testing::CaptureLogger::install();
  Harness h;
  EXPECT_EQ(call(h.app, "connect_vpn", connect_args()).value, Json(nullptr));
  // Every emit now fails; each report is logged once and the notifier keeps reading, giving two
  // error records for two reports.
  h.app->set_emit_fails(true);
  ASSERT_TRUE(h.scm.service()->send(kPingFailed));
  ASSERT_TRUE(h.scm.service()->send(kPingFailed));
  EXPECT_TRUE(h.app->wait_events(2));
  EXPECT_TRUE(eventually([&] { return log.messages(base::log::Level::Error).size() >= 2; }));
  for (const auto& r : log.records()) {
    if (r.level != base::log::Level::Error) continue;
    EXPECT_EQ(r.target, COMMANDS_LOG_TARGET);
    EXPECT_EQ(r.message, "Failed to notify app VPN client ping failed: the event loop has ended");
  }
}

TEST(VpnCommands, ASendToAGoneServiceIsAnIpcErrorAndTheLinkStays) {
  Harness h;
  ASSERT_EQ(call(h.app, "start_tap_and_get_mac_address").value, kMacJson);
  // Only the service's receiving side goes away, so the app's sends fail with a disconnect while
  // its route and link stay.
  h.scm.service()->drop_receiver();
  for (const char* command : {"start_tap_and_get_mac_address", "connect_vpn"}) {
    SCOPED_TRACE(command);
    auto answer = call(h.app, command, std::string_view(command) == "connect_vpn" ? connect_args() : Json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json("Ipc Disconnected."));
  }
  EXPECT_TRUE(h.linked());
  // A failed send neither stops nor restarts the service.
  EXPECT_TRUE(h.scm.stops_by_name().empty());
  EXPECT_EQ(h.scm.starts().size(), 1u);
}

TEST(VpnCommands, StopAnswersWithoutTheLockAndTheWaiterEndsByItsLimit) {
  Harness h;
  h.scm.config().script.reply = silent_first(1);
  auto waiting = start_call(h.app, "start_tap_and_get_mac_address");
  ASSERT_TRUE(h.timer.wait_started(1));

  // The waiter holds the lock; the stop does not need it.
  EXPECT_EQ(call(h.app, "stop_vpn_service").value, Json(nullptr));
  // The route ended with the service but waits for the lock before it
  // closes anything, so the waiter sees neither a reply nor a closed link.
  EXPECT_TRUE(eventually([&] { return h.control.waiters() == 1; }));
  EXPECT_FALSE(waiting->answered());
  h.timer.expire();
  auto answer = waiting->get();
  EXPECT_EQ(answer.value, Json("Timed out when waiting for VPN service respond"));
  // One stop comes from stop_vpn_service and one from the waiter once its limit ran out.
  EXPECT_EQ(h.scm.stops_by_name(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(eventually([&] { return !h.linked(); }));
}

TEST(VpnCommands, StopFailuresAreServiceErrors) {
  Harness h;
  // No service is running, so the stop answers null without an error.
  EXPECT_EQ(call(h.app, "stop_vpn_service").value, Json(nullptr));  // not running: at once
  h.scm.config().stop_by_name_error = "Timeout while waiting for service to stop";
  auto answer = call(h.app, "stop_vpn_service");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json("Timeout while waiting for service to stop"));
  EXPECT_EQ(h.scm.stops_by_name(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(h.scm.starts().empty());
}

TEST(VpnCommands, APreloadWhoseSendFailsLogsItAndKeepsTheLink) {
  auto& log = base::log::testing::CaptureLogger::install();
  Harness h;
  // The first preload starts the service and sends it one CreateOrOpenTap.
  h.run(preload_service(h.app));
  ASSERT_TRUE(h.scm.service()->wait_received(1));
  h.scm.service()->drop_receiver();
  // The second preload reuses the held link; its send fails only because the receiver was dropped.
  h.run(preload_service(h.app));  // the held link, then a send that fails
  EXPECT_EQ(log.messages(base::log::Level::Error),
            std::vector<std::string>{"Can't serialize `ToServiceMessages::CreateOrOpenTap`: Ipc Disconnected."});
  for (const auto& r : log.records()) {
    if (r.level == base::log::Level::Error) {
      EXPECT_EQ(r.target, COMMANDS_LOG_TARGET);
    }
  }
  EXPECT_TRUE(h.linked());
  EXPECT_EQ(h.scm.starts().size(), 1u);
}

TEST(VpnCommands, ANotifierThatFellBehindEndsAndOneThatDidNotGoesOn) {
  struct Case {
    std::size_t queued;
    std::size_t events;
    bool ends;
  };
  // With exactly REPLIES_CAPACITY queued, the notifier emits them all and keeps reading. With one
  // more, its receiver has lagged, so it ends without emitting.
  for (const Case c : {Case{REPLIES_CAPACITY, REPLIES_CAPACITY, false}, Case{REPLIES_CAPACITY + 1, 0, true}}) {
    SCOPED_TRACE(c.queued);
    AppOwner app;
    // The notifier reads this broadcast directly, with no link or service involved.
    auto [tx, rx] = runtime::broadcast<ToAppMessages>(REPLIES_CAPACITY);
    for (std::size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(tx.send(kPingFailed));
    auto notifier = runtime::spawn(app->runtime().executor(), notify_ping_failed(app, std::move(rx)));
    if (c.ends) {
      EXPECT_TRUE(eventually([&] { return notifier.is_finished(); }));
    } else {
      EXPECT_TRUE(app->wait_events(c.events));
      EXPECT_FALSE(notifier.is_finished());
      // Still reading: the next report is one more event.
      ASSERT_TRUE(tx.send(kPingFailed));
      EXPECT_TRUE(app->wait_events(c.events + 1));
      EXPECT_FALSE(notifier.is_finished());
    }
    // It ends with the broadcast.
    { auto closed = std::move(tx); }
    EXPECT_TRUE(eventually([&] { return notifier.is_finished(); }));
    // For the case that keeps reading, the count is the queued reports plus the one sent after
    // them, for example REPLIES_CAPACITY + 1.
    EXPECT_EQ(count_events(*app, "pingfailed"), c.ends ? 0u : c.events + 1);
  }
}

}  // namespace
}  // namespace commands::testing
