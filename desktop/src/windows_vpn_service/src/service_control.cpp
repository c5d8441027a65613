/*
 * Wraps the service control manager for the VPN service: opening the manager and the service,
 * registering the control handler, reporting Running and Stopped, and stopping the service from
 * outside. Failures travel as ServiceError and become base::Error through to_error only where a
 * function returns base::Error. The control handler turns stop, shutdown and preshutdown into a
 * StopSignal on the sender given at registration. Stopping runs stop_service_by_name, then
 * send_stop_and_wait, then send_stop_and_wait_with. The last takes its SCM calls, clock and sleep
 * as functions in StopOperations, so its logic runs without a real service.
 */
#include "windows_vpn_service/service_control.hpp"

#include <fmt/format.h>

#include <thread>

#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"

namespace windows_vpn_service {

namespace scm = platform::scm;

// Gives a short text for each kind. The Winapi text leaves out the OS error, because to_error adds
// that error as the chain's second link.
std::string ServiceError::display() const {
  switch (kind_) {
    case Kind::Winapi: return "IO error in winapi call";
    case Kind::ArgumentHasNulByte: return fmt::format("The argument contains a nul byte: {}", name_);
    case Kind::InvalidValue: return fmt::format("Invalid {} value", name_);
  }
  // Reached only when kind_ holds a value outside the enumerators, and then falls back to the
  // Winapi text.
  return "IO error in winapi call";
}

// Spelled like a tagged variant with its payload, for unwrap-style panic messages. InvalidValue
// shows both the name and the value that was refused.
std::string ServiceError::debug() const {
  switch (kind_) {
    case Kind::Winapi: return fmt::format("Winapi({})", io_.debug());
    case Kind::ArgumentHasNulByte: return fmt::format("ArgumentHasNulByte(\"{}\")", name_);
    case Kind::InvalidValue: return fmt::format("ParseValue(\"{}\", InvalidValue({}))", name_, value_);
  }
  return "Winapi";
}

base::Error ServiceError::to_error() const {
  // A Winapi error becomes a two-link chain: the fixed text, then the OS error's own text. Every
  // other kind carries its single message.
  if (kind_ == Kind::Winapi) return base::Error::from_chain({display(), io_.display()});
  return base::Error(display());
}

std::expected<std::u16string, ServiceError> to_wide_argument(std::string_view text, std::string name) {
  // A wide C string would end at an embedded nul, so text such as "a\0b" is refused outright. The
  // name only labels the error.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(ServiceError::nul_in_argument(std::move(name)));
  return platform::to_utf16(text);
}

std::expected<ScHandle, ServiceError> open_sc_manager(std::uint32_t access) {
  auto h = scm::open_sc_manager(access);
  if (!h) return std::unexpected(ServiceError::winapi(h.error()));
  return ScHandle(*h);
}

std::expected<ScHandle, ServiceError> open_vpn_service(const ScHandle& manager, std::uint32_t access) {
  // Copied into a local string so that the nul-terminated pointer stays valid for the whole call.
  std::u16string name(SERVICE_NAME_W);
  auto h = scm::open_service(manager.get(), name.c_str(), access);
  if (!h) return std::unexpected(ServiceError::winapi(h.error()));
  return ScHandle(*h);
}

// The dispatcher calls this with the context pointer given at registration, which is a heap
// ControlEventSender. It returns 0 for each control it handles.
std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context) {
  (void)event_type;
  (void)event_data;
  switch (control) {
    // Interrogate is acknowledged with 0 and changes nothing.
    case scm::SERVICE_CONTROL_INTERROGATE: return 0;
    // All three ways of ending stop the message loop the same way. The handler itself reports no
    // state change.
    case scm::SERVICE_CONTROL_STOP:
    case scm::SERVICE_CONTROL_SHUTDOWN:
    case scm::SERVICE_CONTROL_PRESHUTDOWN:
      // A gone receiver only means the loop has ended already.
      (void)static_cast<const ControlEventSender*>(context)->send(StopSignal{});
      return 0;
    // Any other control is answered with ERROR_CALL_NOT_IMPLEMENTED.
    default: return static_cast<std::uint32_t>(scm::ERROR_CALL_NOT_IMPLEMENTED);
  }
}

std::expected<scm::ServiceStatusHandle, ServiceError> register_control_handler(const ControlEventSender& sender) {
  // A heap copy, since the handler can run long after this call and after the caller's sender is
  // gone. It is freed only when registration fails.
  auto* context = new ControlEventSender(sender);
  std::u16string name(SERVICE_NAME_W);
  auto h = scm::register_service_ctrl_handler_ex(name.c_str(), handle_service_control, context);
  if (!h) {
    delete context;
    return std::unexpected(ServiceError::winapi(h.error()));
  }
  // The context is never freed: the dispatcher may call the handler until
  // the process ends.
  return *h;
}

scm::ServiceStatus running_status() {
  // Only stop is declared as accepted. The checkpoint, wait hint and exit codes are all zero.
  return scm::ServiceStatus{scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_RUNNING, scm::SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
}

scm::ServiceStatus stopped_status() {
  return scm::ServiceStatus{scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_STOPPED, 0, 0, 0, 0, 0};
}

namespace {
// Shared by both reports: a failed status call becomes a Winapi ServiceError.
std::expected<void, ServiceError> report(scm::ServiceStatusHandle handle, const scm::ServiceStatus& status) {
  auto r = scm::set_service_status(handle, status);
  if (!r) return std::unexpected(ServiceError::winapi(r.error()));
  return {};
}
}  // namespace

std::expected<void, ServiceError> report_service_running(scm::ServiceStatusHandle handle) {
  return report(handle, running_status());
}

std::expected<void, ServiceError> report_service_stopped(scm::ServiceStatusHandle handle) {
  return report(handle, stopped_status());
}

// Sends one state query and one stop control. When wait is set, it then polls every
// STOP_POLL_INTERVAL until Stopped, or until STOP_WAIT_LIMIT has passed since polling began. A
// service that is already stopped gets no control at all.
std::expected<void, base::Error> send_stop_and_wait_with(const StopOperations& ops, bool wait) {
  auto state = ops.query_state();
  if (!state) return std::unexpected(state.error().to_error());
  if (*state == scm::SERVICE_STOPPED) return {};
  auto after = ops.send_stop();
  // Ending on its own between the query and the control (its app let go,
  // say): an already stopped service is not an error; a wait still waits
  // for its Stopped.
  const bool ended_meanwhile = !after && after.error().kind() == ServiceError::Kind::Winapi &&
                               after.error().io_error().raw_os_error() == platform::ERROR_SERVICE_NOT_ACTIVE;
  // Any other failure of the stop control ends the call here, before any wait.
  if (!after && !ended_meanwhile) return std::unexpected(after.error().to_error());
  // The state returned by the stop control must lie in the known range, Stopped through Paused.
  // Any other number is reported as an invalid "service status" value.
  if (after && (*after < scm::SERVICE_STOPPED || *after > scm::SERVICE_PAUSED))
    return std::unexpected(ServiceError::invalid_value("service status", *after).to_error());
  if (!wait) return {};
  auto start = ops.now();
  for (;;) {
    // The limit is checked before each poll. A service that stops just after the limit has passed
    // is therefore still reported as timed out.
    if (ops.now() - start >= STOP_WAIT_LIMIT) return std::unexpected(base::Error(std::string(STOP_TIMEOUT_TEXT)));
    auto polled = ops.query_state();
    if (!polled) return std::unexpected(polled.error().to_error());
    if (*polled == scm::SERVICE_STOPPED) return {};
    ops.sleep(STOP_POLL_INTERVAL);
  }
}

std::expected<void, base::Error> send_stop_and_wait(const ScHandle& service, bool wait) {
  StopOperations ops;
  // Each lambda captures service by reference, which holds because all of them are used only
  // inside this call.
  ops.query_state = [&]() -> std::expected<std::uint32_t, ServiceError> {
    auto st = scm::query_service_status_ex(service.get(), scm::SC_STATUS_PROCESS_INFO);
    if (!st) return std::unexpected(ServiceError::winapi(st.error()));
    return st->current_state;
  };
  ops.send_stop = [&]() -> std::expected<std::uint32_t, ServiceError> {
    auto st = scm::control_service(service.get(), scm::SERVICE_CONTROL_STOP);
    if (!st) return std::unexpected(ServiceError::winapi(st.error()));
    return st->current_state;
  };
  ops.now = [] { return std::chrono::steady_clock::now(); };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return send_stop_and_wait_with(ops, wait);
}

std::expected<void, base::Error> stop_service_by_name(bool wait) {
  // The manager is opened with connect rights only, and the service with STOP_SERVICE_ACCESS.
  auto manager = open_sc_manager(scm::SC_MANAGER_CONNECT);
  if (!manager) return std::unexpected(manager.error().to_error());
  auto service = open_vpn_service(*manager, STOP_SERVICE_ACCESS);
  if (!service) return std::unexpected(service.error().to_error());
  auto result = send_stop_and_wait(*service, wait);
  // The service handle goes first because it was opened through the manager. The stop result is
  // returned only after both are released.
  service->reset();
  manager->reset();
  return result;
}

}  // namespace windows_vpn_service
