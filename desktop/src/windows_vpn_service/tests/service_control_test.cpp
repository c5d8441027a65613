/*
 * Tests the service-control pieces that need no manager: the control handler's answer and stop
 * signal for each control code, the fixed status records, and the wide-string argument check. It
 * also tests send_stop_and_wait_with, driven by a scripted FakeService whose clock moves only when
 * the code under test sleeps. FakeService's StopOperations closures capture `this`, so each
 * FakeService must outlive the call it is passed to.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/service_control.hpp"
#include "platform/win32_error_codes.hpp"
#include "windows_vpn_service/service_control.hpp"

namespace {

namespace scm = platform::scm;
using namespace windows_vpn_service;
using namespace std::chrono_literals;

// Interrogate is answered 0 with no signal. Stop, shutdown and preshutdown are answered 0 and each
// posts one signal. Every other listed code, including unknown values, gets 120 and no signal.
TEST(ServiceControlHandler, AnswersEveryControlCode) {
  auto [tx, rx] = runtime::unbounded_channel<StopSignal>();
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    std::size_t signals;
  };
  const Case cases[] = {
      {scm::SERVICE_CONTROL_INTERROGATE, 0, 0},
      {scm::SERVICE_CONTROL_STOP, 0, 1},
      {scm::SERVICE_CONTROL_SHUTDOWN, 0, 1},
      {scm::SERVICE_CONTROL_PRESHUTDOWN, 0, 1},
      {scm::SERVICE_CONTROL_PAUSE, 120, 0},
      {scm::SERVICE_CONTROL_CONTINUE, 120, 0},
      {scm::SERVICE_CONTROL_PARAMCHANGE, 120, 0},
      {scm::SERVICE_CONTROL_NETBINDADD, 120, 0},
      {scm::SERVICE_CONTROL_HARDWAREPROFILECHANGE, 120, 0},
      {scm::SERVICE_CONTROL_POWEREVENT, 120, 0},
      {scm::SERVICE_CONTROL_SESSIONCHANGE, 120, 0},
      {scm::SERVICE_CONTROL_TIMECHANGE, 120, 0},
      {scm::SERVICE_CONTROL_TRIGGEREVENT, 120, 0},
      {128, 120, 0},
      {200, 120, 0},
      {255, 120, 0},
      {0, 120, 0},
      {1000, 120, 0},
  };
  for (const auto& c : cases) {
    // Non-null event data and a nonzero event type are passed to show they do not change the
    // answer.
    int event_data = 7;
    EXPECT_EQ(handle_service_control(c.control, 3, &event_data, &tx), c.answer) << c.control;
    EXPECT_EQ(rx.size(), c.signals) << c.control;
    // Draining between cases makes rx.size() count only the current case's signals.
    while (rx.try_recv()) {
    }
  }
  // Two stops in a row post two signals.
  EXPECT_EQ(handle_service_control(scm::SERVICE_CONTROL_STOP, 0, nullptr, &tx), 0u);
  EXPECT_EQ(handle_service_control(scm::SERVICE_CONTROL_STOP, 0, nullptr, &tx), 0u);
  EXPECT_EQ(rx.size(), 2u);
}

TEST(ServiceControlHandler, StopAfterTheReceiverIsGoneIsStillAnswered) {
  auto [tx, rx] = runtime::unbounded_channel<StopSignal>();
  { auto gone = std::move(rx); }
  // The signal cannot be delivered once the receiver is dropped, yet the handler still answers 0
  // instead of failing.
  EXPECT_EQ(handle_service_control(scm::SERVICE_CONTROL_STOP, 0, nullptr, &tx), 0u);
}

TEST(ServiceControlStatus, RecordsAreExact) {
  // Every field is compared; the two records differ only in their second and third fields.
  EXPECT_EQ(running_status(), (scm::ServiceStatus{0x10, 4, 1, 0, 0, 0, 0}));
  EXPECT_EQ(stopped_status(), (scm::ServiceStatus{0x10, 1, 0, 0, 0, 0, 0}));
}

// A service whose state the test scripts, on a clock that only sleeps move.
struct FakeService {
  // Indexed by min(queries, size - 1), so {RUNNING, STOPPED} answers RUNNING once and then STOPPED
  // forever.
  std::vector<std::uint32_t> states;  // answered by successive queries; the last repeats
  std::uint32_t control_answer = scm::SERVICE_STOP_PENDING;
  std::optional<platform::IoError> control_error;
  std::size_t queries = 0;
  std::size_t controls = 0;
  // Starts at the clock's epoch, and only sleep advances it, so no real time passes in these
  // tests.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> query_times;

  StopOperations ops() {
    StopOperations o;
    // query_times are taken relative to the moment ops() was called.
    auto start = now;
    o.query_state = [this, start]() -> std::expected<std::uint32_t, ServiceError> {
      query_times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
      auto s = states[std::min(queries, states.size() - 1)];
      ++queries;
      return s;
    };
    o.send_stop = [this]() -> std::expected<std::uint32_t, ServiceError> {
      ++controls;
      if (control_error) return std::unexpected(ServiceError::winapi(*control_error));
      return control_answer;
    };
    o.now = [this] { return now; };
    o.sleep = [this](std::chrono::milliseconds d) { now += d; };
    return o;
  }
};

// The first query already sees STOPPED, so no control is sent.
TEST(SendStopAndWait, StoppedServiceGetsNoControl) {
  FakeService svc;
  svc.states = {scm::SERVICE_STOPPED};
  EXPECT_TRUE(send_stop_and_wait_with(svc.ops(), true));
  EXPECT_EQ(svc.controls, 0u);
  EXPECT_EQ(svc.queries, 1u);
}

// Without waiting, there is one query before the control and no polling after it.
TEST(SendStopAndWait, WithoutWaitingReturnsOnceTheControlIsAccepted) {
  FakeService svc;
  svc.states = {scm::SERVICE_RUNNING};
  EXPECT_TRUE(send_stop_and_wait_with(svc.ops(), false));
  EXPECT_EQ(svc.controls, 1u);
  EXPECT_EQ(svc.queries, 1u);
}

// Trace: query at 0 ms before the control, then a poll right after it at 0 ms, then a 200 ms sleep
// before each later poll. STOPPED at the fourth query ends the wait at 400 ms.
TEST(SendStopAndWait, PollsUntilStopped) {
  FakeService svc;
  svc.states = {scm::SERVICE_RUNNING, scm::SERVICE_STOP_PENDING, scm::SERVICE_STOP_PENDING, scm::SERVICE_STOPPED};
  EXPECT_TRUE(send_stop_and_wait_with(svc.ops(), true));
  EXPECT_EQ(svc.query_times, (std::vector<std::chrono::milliseconds>{0ms, 0ms, 200ms, 400ms}));
}

TEST(SendStopAndWait, NeverStoppingServiceTimesOutAfterFiftyQueries) {
  FakeService svc;
  svc.states = {scm::SERVICE_RUNNING};
  // The default control answer, STOP_PENDING, is accepted, so the failure comes only from the
  // polling time limit.
  auto r = send_stop_and_wait_with(svc.ops(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Timeout while waiting for service to stop");
  // One query before the control, then one every 200 ms from 0 to 9800 ms;
  // none at or after the 10 s limit.
  ASSERT_EQ(svc.query_times.size(), 51u);
  EXPECT_EQ(svc.query_times[1], 0ms);
  EXPECT_EQ(svc.query_times.back(), 9800ms);
}

// Running at the query, gone by the control: the stop has nothing left to do.
TEST(SendStopAndWait, ServiceThatStoppedBeforeTheControlIsStopped) {
  // The control fails with ERROR_SERVICE_NOT_ACTIVE, which counts as success. With waiting, one
  // more query confirms STOPPED, so there are 2 queries.
  FakeService svc;
  svc.states = {scm::SERVICE_RUNNING, scm::SERVICE_STOPPED};
  svc.control_error = platform::IoError::from_os(platform::ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_TRUE(send_stop_and_wait_with(svc.ops(), true));
  EXPECT_EQ(svc.controls, 1u);
  EXPECT_EQ(svc.queries, 2u);

  FakeService quick;
  quick.states = {scm::SERVICE_RUNNING};
  quick.control_error = platform::IoError::from_os(platform::ERROR_SERVICE_NOT_ACTIVE);
  // Without waiting, the same error is success even though this script never reaches STOPPED.
  EXPECT_TRUE(send_stop_and_wait_with(quick.ops(), false));
}

// OS error 5 becomes a winapi error whose debug form chains the OS message. A control answer of 9,
// which is not a known state, is rejected as an invalid status.
TEST(SendStopAndWait, ControlErrorsCarryTheOsError) {
  FakeService refused;
  refused.states = {scm::SERVICE_RUNNING};
  refused.control_error = platform::IoError::from_os(5);
  auto r = send_stop_and_wait_with(refused.ops(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "IO error in winapi call\n\nCaused by:\n    Access is denied. (os error 5)");

  FakeService odd;
  odd.states = {scm::SERVICE_RUNNING};
  odd.control_answer = 9;
  auto bad = send_stop_and_wait_with(odd.ops(), true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Invalid service status value");
}

TEST(ServiceControlWide, NameWithNulIsRefused) {
  // The explicit length 10 keeps the embedded NUL, so the name is refused with its label; a plain
  // name converts to UTF-16 unchanged.
  auto r = to_wide_argument(std::string_view("Quarro\0LAN", 10), "service name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "ArgumentHasNulByte(\"service name\")");
  EXPECT_EQ(to_wide_argument("Quarro LAN", "service name").value_or(u""), u"Quarro LAN");
}

}  // namespace
