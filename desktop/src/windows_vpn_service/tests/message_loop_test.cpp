/*
 * Tests run_service_message_loop against fakes that record every environment call in a Journal and
 * never touch a driver or the network. Each test queues ToServiceMessages, and optionally
 * StopSignals, on unbounded channels and runs the loop to completion on the fixture's runtime. It
 * then checks three things: the Journal, the MAC replies the loop sent over the IPC channel, and
 * the captured log lines for the service's target. Fake sessions sleep for an hour, so they last
 * until they are aborted or the runtime shuts down, and a guard counts each one that ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "ipc/app_messages.hpp"
#include "runtime/runtime.hpp"
#include "windows_vpn_service/message_loop.hpp"

namespace {

using namespace windows_vpn_service;
using namespace std::chrono_literals;
using ipc::ToServiceMessages;

// Log target the loop writes under; lines() keeps only records with this target, so log output
// from other modules cannot disturb the expected lists.
constexpr std::string_view kTarget = "quarro_lan_client::windows_vpn_service";

// What the fakes saw.
struct Journal {
  // Guards the plain fields that the fakes write from inside the loop, which may run on runtime
  // worker threads while the test thread later reads them.
  std::mutex mutex;
  // Counts only calls that filled an empty slot, while install_calls counts every call, including
  // those that found the slot filled or failed.
  int installs = 0;  // adapters created
  int install_calls = 0;
  std::vector<std::uint64_t> session_adapters;
  std::vector<ipc::Ipv4Address> session_ips;
  // Atomic because sessions start and end on runtime threads: run_vpn_session raises it and
  // SessionGuard's destructor lowers it.
  std::atomic<int> sessions_alive{0};
  std::atomic<int> sessions_dropped{0};
  // A promise can be set only once, so speed_limit_set, checked under the mutex, stops a second
  // policy call from throwing. The test waits on the future with a timeout, so the call need not
  // happen before run() returns.
  std::promise<std::pair<ipc::Ipv4Address, std::uint32_t>> speed_limit;
  bool speed_limit_set = false;
  // When set, the install fake returns this text as its error instead of filling an empty slot;
  // mac_error does the same for get_tap_mac.
  std::optional<std::string> install_error;
  std::optional<std::string> mac_error;
};

// Its destructor runs when the fake session's coroutine frame is destroyed: after the sleep, on
// abort, or when the runtime is torn down. sessions_dropped therefore counts every session that
// ended.
struct SessionGuard {
  Journal* journal;
  ~SessionGuard() {
    --journal->sessions_alive;
    ++journal->sessions_dropped;
  }
};

// Holds the guard in the coroutine frame across an hour-long sleep, so a session ends only through
// cancellation or runtime shutdown.
boost::asio::awaitable<void> fake_session(Journal* journal) {
  SessionGuard guard{journal};
  // Runs until aborted or until the runtime shuts down.
  co_await runtime::sleep(std::chrono::hours(1));
}

LoopEnvironment fake_environment(Journal& j) {
  LoopEnvironment env;
  // A slot that is already filled is reported as success without counting an install. The new
  // adapter's luid is the running install count, so the first adapter is 1 and the second is 2.
  env.install_and_open_tap_device = [&j](AdapterSlot& slot) -> std::expected<void, std::string> {
    std::lock_guard lock(j.mutex);
    ++j.install_calls;
    if (slot) return {};
    if (j.install_error) return std::unexpected(*j.install_error);
    ++j.installs;
    slot.emplace();
    slot->component_id = "tap0901";
    slot->luid = static_cast<std::uint64_t>(j.installs);
    return {};
  };
  // The MAC's last byte is the adapter luid, so adapter 1 gives 00:FF:3A:12:34:01, as the first
  // test expects. A set mac_error fails before the adapter is read.
  env.get_tap_mac = [&j](const tap_windows::TapAdapter& a) -> std::expected<tap_windows::MacAddress, std::string> {
    if (j.mac_error) return std::unexpected(*j.mac_error);
    return tap_windows::MacAddress{{0x00, 0xFF, 0x3A, 0x12, 0x34, static_cast<std::uint8_t>(a.luid)}};
  };
  env.set_speed_limit_policy = [&j](ipc::Ipv4Address ip, std::uint32_t bps) {
    std::lock_guard lock(j.mutex);
    if (!j.speed_limit_set) j.speed_limit.set_value({ip, bps});
    j.speed_limit_set = true;
  };
  // Records which adapter and IP each session received, then returns the fake session; the
  // remaining parameters are ignored.
  env.run_vpn_session = [&j](tap_windows::TapAdapter adapter, ipc::SocketAddress, ipc::Ipv4Address ip, ipc::Ipv4Address,
                             shared::SessionCipher, ipc::Sender, runtime::Sender<bool>,
                             runtime::Receiver<bool>) -> boost::asio::awaitable<void> {
    {
      std::lock_guard lock(j.mutex);
      j.session_adapters.push_back(adapter.luid);
      j.session_ips.push_back(ip);
    }
    ++j.sessions_alive;
    return fake_session(&j);
  };
  return env;
}

ToServiceMessages create_tap(bool reply) { return {ToServiceMessages::CreateOrOpenTap{reply}}; }
// Only the last octet of the client address varies, so session_ips tells sessions apart; the
// 8000000 bps limit is the value the speed-limit test expects.
ToServiceMessages start_vpn(std::uint8_t last_octet) {
  ipc::VpnParameters p;
  p.server_address = ipc::SocketAddressV4{{198, 18, 0, 1}, 7000};
  p.ip_address = {198, 19, 0, last_octet};
  p.ip_mask = {255, 255, 255, 0};
  p.speed_limit_bits_per_second = 8000000;
  return {ToServiceMessages::StartVpn{p}};
}
ToServiceMessages shutdown() { return {ToServiceMessages::Shutdown{}}; }

class MessageLoop : public ::testing::Test {
 protected:
  // The capture logger is installed before any loop runs. to_app_ is handed to the loop, and
  // from_service_ is read by macs_sent() to see what the loop sent.
  void SetUp() override {
    capture_ = &base::log::testing::CaptureLogger::install();
    auto ch = ipc::channel();
    ASSERT_TRUE(ch);
    to_app_.emplace(std::move(ch->sender));
    from_service_.emplace(std::move(ch->receiver));
  }

  // Runs the loop over `messages` (the app-message channel is closed after
  // them unless `keep_open`), optionally with a stop signal queued first.
  void run(std::vector<ToServiceMessages> messages, bool stop = false) {
    // ctl_tx lives until run() returns, so the control channel stays open, and only a queued stop
    // signal can end the loop through it.
    auto [ctl_tx, ctl_rx] = runtime::unbounded_channel<StopSignal>();
    auto [msg_tx, msg_rx] = runtime::unbounded_channel<ToServiceMessages>();
    for (auto& m : messages) msg_tx.send(std::move(m));
    if (stop) ctl_tx.send(StopSignal{});
    auto env = fake_environment(journal_);
    { auto drop = std::move(msg_tx); }
    // The moved-from message sender has already been destroyed in the block above, which closes
    // the channel, so the loop ends once the queued messages are handled. env is local and
    // borrowed only for this call.
    rt_.block_on(run_service_message_loop(ctl_rx, msg_rx, *to_app_, env));
  }

  // Drains what is already queued without waiting and stops at the first empty or failed receive.
  // Undecodable messages are skipped and other kinds ignored, so only TapMacAddress replies are
  // returned, in the order sent.
  std::vector<tap_windows::MacAddress> macs_sent() {
    std::vector<tap_windows::MacAddress> out;
    for (;;) {
      auto m = from_service_->try_recv();
      if (!m || !*m) break;
      auto decoded = ipc::decode_to_app_message(std::move(**m));
      if (!decoded) continue;
      if (auto* mac = std::get_if<ipc::ToAppMessages::TapMacAddress>(&decoded->value)) out.push_back(mac->mac_address);
    }
    return out;
  }

  // Returns the messages logged at exactly `level` under kTarget, in logging order.
  std::vector<std::string> lines(base::log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : capture_->records())
      if (r.level == level && r.target == kTarget) out.push_back(r.message);
    return out;
  }

  base::log::testing::CaptureLogger* capture_ = nullptr;
  Journal journal_;
  runtime::Runtime rt_{2};
  std::optional<ipc::Sender> to_app_;
  std::optional<ipc::Receiver> from_service_;
};

// The first request installs adapter 1, and the next two find the slot filled, so there is one
// install over three calls. Only the two requests with reply=true send a MAC, and both carry
// adapter 1's.
TEST_F(MessageLoop, CreateOrOpenTapTwiceInstallsOnceAndAnswersTheSameMac) {
  run({create_tap(true), create_tap(true), create_tap(false)});
  EXPECT_EQ(journal_.installs, 1);
  EXPECT_EQ(journal_.install_calls, 3);
  auto macs = macs_sent();
  ASSERT_EQ(macs.size(), 2u);
  EXPECT_EQ(macs[0], macs[1]);
  EXPECT_EQ(macs[0].to_string(), "00:FF:3A:12:34:01");
  EXPECT_TRUE(lines(base::log::Level::Warn).empty());
}

// create_tap(false) prepares adapter 1 without replying, and StartVpn hands that same adapter to
// the session instead of installing again.
TEST_F(MessageLoop, StartVpnTakesThePreparedAdapterAndStartsTheSpeedLimit) {
  run({create_tap(false), start_vpn(2)});
  EXPECT_EQ(journal_.installs, 1);
  EXPECT_EQ(journal_.session_adapters, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(macs_sent().empty());
  auto fut = journal_.speed_limit.get_future();
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  auto [ip, bps] = fut.get();
  EXPECT_EQ(ip, (ipc::Ipv4Address{198, 19, 0, 2}));
  EXPECT_EQ(bps, 8000000u);
  // The loop ended with the session still running: it was let go, not aborted.
  EXPECT_EQ(journal_.sessions_alive.load(), 1);
  // Shutting the runtime down destroys the still-sleeping session, so its guard runs and the alive
  // count drops to 0.
  rt_.shutdown();
  EXPECT_EQ(journal_.sessions_alive.load(), 0);
}

TEST_F(MessageLoop, NewRequestsAbortTheRunningSession) {
  // Trace: StartVpn 2 installs adapter 1 for its session. StartVpn 3 installs 2 and restarts,
  // aborting session 1. CreateOrOpenTap installs 3, stops session 2 and replies with one MAC. That
  // gives three installs, two sessions and two warnings.
  run({start_vpn(2), start_vpn(3), create_tap(true)});
  // Each StartVpn found the slot empty (the session owns the adapter) and set up a new one.
  EXPECT_EQ(journal_.session_adapters, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(journal_.session_ips.back(), (ipc::Ipv4Address{198, 19, 0, 3}));
  EXPECT_EQ(journal_.installs, 3);
  EXPECT_EQ(lines(base::log::Level::Warn), (std::vector<std::string>{"VPN task already started, restarting it",
                                                                     "VPN task already started, stopping it"}));
  ASSERT_EQ(macs_sent().size(), 1u);
  rt_.shutdown();
  // Both sessions were aborted, and their frames are gone once the runtime shuts down.
  EXPECT_EQ(journal_.sessions_dropped.load(), 2);
}

// Both messages fail at adapter setup: each logs the same error once, and no MAC is sent and no
// session is started.
TEST_F(MessageLoop, FailedSetUpIsLoggedAndNothingRuns) {
  journal_.install_error = "Failed to open or create TAP: Device not found";
  run({create_tap(true), start_vpn(2)});
  EXPECT_TRUE(journal_.session_adapters.empty());
  EXPECT_TRUE(macs_sent().empty());
  EXPECT_EQ(lines(base::log::Level::Error),
            (std::vector<std::string>(2,
                                      "Error while handling message from app: Failed to open or create TAP: "
                                      "Device not found")));
}

TEST_F(MessageLoop, FailedSetUpOnRestartLeavesTheOldSessionAborted) {
  auto env_error = [&] { journal_.install_error = "broken"; };
  // The first StartVpn succeeds; the second cannot set up an adapter.
  auto [ctl_tx, ctl_rx] = runtime::unbounded_channel<StopSignal>();
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<ToServiceMessages>();
  auto env = fake_environment(journal_);
  auto inner = env.install_and_open_tap_device;
  // Reads installs before delegating, so the first call succeeds and every later call fails with
  // "broken".
  env.install_and_open_tap_device = [&, inner](AdapterSlot& slot) {
    if (journal_.installs == 1) env_error();
    return inner(slot);
  };
  msg_tx.send(start_vpn(2));
  msg_tx.send(start_vpn(3));
  { auto drop = std::move(msg_tx); }
  rt_.block_on(run_service_message_loop(ctl_rx, msg_rx, *to_app_, env));
  EXPECT_EQ(journal_.session_adapters.size(), 1u);
  EXPECT_EQ(lines(base::log::Level::Error), std::vector<std::string>{"Error while handling message from app: broken"});
  // Aborted without waiting: it ends on its own worker soon after.
  for (int i = 0; i < 1000 && journal_.sessions_dropped.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(journal_.sessions_dropped.load(), 1);
}

// In the first run, reading the MAC fails. In the second, dropping the app-side receiver makes
// sending the MAC fail. Each failure is logged once at error level.
TEST_F(MessageLoop, MacReadAndSendFailuresAreLogged) {
  journal_.mac_error = "Device not found";
  run({create_tap(true)});
  journal_.mac_error.reset();
  from_service_.reset();  // the app has gone
  run({create_tap(true)});
  EXPECT_EQ(lines(base::log::Level::Error),
            (std::vector<std::string>{"Error while handling message from app: Device not found",
                                      "Error while handling message from app: Ipc Disconnected."}));
}

// Shutdown ends the loop at once: the first request is handled and answered, and the later
// CreateOrOpenTap and StartVpn are never reached.
TEST_F(MessageLoop, ShutdownEndsTheLoopBeforeLaterMessages) {
  run({create_tap(true), shutdown(), create_tap(true), start_vpn(2)});
  EXPECT_EQ(macs_sent().size(), 1u);
  EXPECT_EQ(journal_.install_calls, 1);
  EXPECT_TRUE(journal_.session_adapters.empty());
}

// A stop waits for the message in hand, never for the queue behind it:
// each of those may be a driver installation of seconds. Which branch the
// select starts with is drawn at random, so each case runs many rounds.
TEST_F(MessageLoop, StopIsSeenAfterTheMessageInHand) {
  struct Case {
    const char* name;
    bool stop_during_first;  // else queued with the messages
  };
  // Each case runs 20 rounds, because the select's starting branch is random and one round could
  // pass by luck.
  for (const Case c : {Case{"queued with the messages", false}, Case{"arriving during the first", true}}) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      auto [ctl_tx, ctl_rx] = runtime::unbounded_channel<StopSignal>();
      auto [msg_tx, msg_rx] = runtime::unbounded_channel<ToServiceMessages>();
      // Five queued requests, so any message handled beyond the one in hand would show up in
      // `handled`.
      for (int i = 0; i < 5; ++i) msg_tx.send(create_tap(false));
      if (!c.stop_during_first) ctl_tx.send(StopSignal{});
      int handled = 0;
      auto env = fake_environment(journal_);
      // Replaces the install fake: it only counts calls and, in the during-first case, posts the
      // stop from inside the first handler, before any second message is taken.
      env.install_and_open_tap_device = [&](AdapterSlot&) -> std::expected<void, std::string> {
        if (++handled == 1 && c.stop_during_first) ctl_tx.send(StopSignal{});
        return {};
      };
      // The app-message channel stays open: only the stop ends the loop. It
      // runs as in the service, on the calling thread.
      rt_.block_on_this_thread(run_service_message_loop(ctl_rx, msg_rx, *to_app_, env));
      // When queued up front, the stop may win the first select, so 0 or 1 messages are handled.
      // When posted during the first message, exactly that one is handled.
      if (c.stop_during_first) {
        EXPECT_EQ(handled, 1) << "round " << round;
      } else {
        EXPECT_LE(handled, 1) << "round " << round;
      }
    }
  }
}

TEST_F(MessageLoop, StopSignalAloneEndsTheLoop) {
  auto [ctl_tx, ctl_rx] = runtime::unbounded_channel<StopSignal>();
  auto [msg_tx, msg_rx] = runtime::unbounded_channel<ToServiceMessages>();
  ctl_tx.send(StopSignal{});
  auto env = fake_environment(journal_);
  // The app-message channel stays open: only the signal can end the loop.
  rt_.block_on(run_service_message_loop(ctl_rx, msg_rx, *to_app_, env));
  // Nothing was handled: the stop was seen while the message channel was open and empty.
  EXPECT_EQ(journal_.install_calls, 0);
  // A closed control-event channel ends it too.
  auto [ctl_tx2, ctl_rx2] = runtime::unbounded_channel<StopSignal>();
  { auto drop = std::move(ctl_tx2); }
  // msg_tx is still alive, so only the closed control channel can end this second run.
  rt_.block_on(run_service_message_loop(ctl_rx2, msg_rx, *to_app_, env));
  // The send succeeds because the message channel is still open; this request stays queued and is
  // never handled.
  EXPECT_TRUE(msg_tx.send(create_tap(true)));  // never handled
}

}  // namespace
