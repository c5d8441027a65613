#pragma once
// What the program asks of the Service Control Manager at run time: opening
// the service, the control handler, the two status reports and stopping the
// service by name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "platform/io_error.hpp"
#include "platform/service_control.hpp"
#include "runtime/channel.hpp"

namespace windows_vpn_service {

inline constexpr std::string_view SERVICE_NAME = "Quarro LAN";
inline constexpr std::u16string_view SERVICE_NAME_W = u"Quarro LAN";

// The error of the Windows service layer.
class ServiceError {
 public:
  enum class Kind { Winapi, ArgumentHasNulByte, InvalidValue };

  static ServiceError winapi(platform::IoError e) { return ServiceError(Kind::Winapi, std::move(e), {}, 0); }
  static ServiceError nul_in_argument(std::string name) {
    return ServiceError(Kind::ArgumentHasNulByte, platform::IoError::from_kind(platform::ErrorKind::InvalidInput),
                        std::move(name), 0);
  }
  static ServiceError invalid_value(std::string name, std::uint32_t value) {
    return ServiceError(Kind::InvalidValue, platform::IoError::from_kind(platform::ErrorKind::InvalidData),
                        std::move(name), value);
  }

  Kind kind() const { return kind_; }
  const platform::IoError& io_error() const { return io_; }

  // "IO error in winapi call", "The argument contains a nul byte: service name", "Invalid service status value"
  std::string display() const;
  // Winapi(Os { code: 5, kind: PermissionDenied, message: "Access is denied." }), ...
  std::string debug() const;
  // The general error: the display form, with the OS error as its cause.
  base::Error to_error() const;

 private:
  ServiceError(Kind kind, platform::IoError io, std::string name, std::uint32_t value)
      : kind_(kind), io_(std::move(io)), name_(std::move(name)), value_(value) {}
  Kind kind_;
  platform::IoError io_;
  std::string name_;
  std::uint32_t value_;
};

// A manager or service handle, closed when dropped.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(platform::scm::ScHandle raw) : raw_(raw) {}
  ScHandle(ScHandle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  ScHandle& operator=(ScHandle&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  ~ScHandle() { reset(); }
  platform::scm::ScHandle get() const { return raw_; }
  void reset() {
    if (raw_ != nullptr) (void)platform::scm::close_service_handle(std::exchange(raw_, nullptr));
  }

 private:
  platform::scm::ScHandle raw_ = nullptr;
};

// The service name as a NUL-terminated UTF-16 string; fails when it holds a NUL.
std::expected<std::u16string, ServiceError> to_wide_argument(std::string_view text, std::string name);

// OpenSCManagerW for the local machine's active database.
std::expected<ScHandle, ServiceError> open_sc_manager(std::uint32_t access);
// OpenServiceW for "Quarro LAN" with exactly `access`.
std::expected<ScHandle, ServiceError> open_vpn_service(const ScHandle& manager, std::uint32_t access);

inline constexpr std::uint32_t STOP_SERVICE_ACCESS = platform::scm::SERVICE_STOP | platform::scm::SERVICE_QUERY_STATUS;
inline constexpr std::uint32_t LINK_SERVICE_ACCESS =
    platform::scm::SERVICE_STOP | platform::scm::SERVICE_START | platform::scm::SERVICE_QUERY_STATUS;
inline constexpr std::uint32_t INSTALL_SERVICE_ACCESS =
    platform::scm::WRITE_DAC | platform::scm::READ_CONTROL | platform::scm::SERVICE_CHANGE_CONFIG;
inline constexpr std::uint32_t UNINSTALL_SERVICE_ACCESS =
    platform::scm::DELETE | platform::scm::SERVICE_STOP | platform::scm::SERVICE_QUERY_STATUS;

// The bare stop signal of the control-event channel.
struct StopSignal {};
using ControlEventSender = runtime::Sender<StopSignal>;
using ControlEventReceiver = runtime::Receiver<StopSignal>;

// The extended control handler; `context` is a ControlEventSender.
std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context);

// Registers handle_service_control under "Quarro LAN" with its own copy of
// `sender` as context. The context stays valid for the rest of the process:
// controls may arrive until the process ends.
std::expected<platform::scm::ServiceStatusHandle, ServiceError> register_control_handler(
    const ControlEventSender& sender);

platform::scm::ServiceStatus running_status();
platform::scm::ServiceStatus stopped_status();
std::expected<void, ServiceError> report_service_running(platform::scm::ServiceStatusHandle handle);
std::expected<void, ServiceError> report_service_stopped(platform::scm::ServiceStatusHandle handle);

inline constexpr std::string_view STOP_TIMEOUT_TEXT = "Timeout while waiting for service to stop";
inline constexpr std::chrono::milliseconds STOP_WAIT_LIMIT{10000};
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{200};

// What stopping needs of a service; the real one goes to the manager.
struct StopOperations {
  std::function<std::expected<std::uint32_t, ServiceError>()> query_state;
  std::function<std::expected<std::uint32_t, ServiceError>()> send_stop;  // the state ControlService returned
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

std::expected<void, base::Error> send_stop_and_wait_with(const StopOperations& ops, bool wait);
// `service` needs SERVICE_STOP and SERVICE_QUERY_STATUS.
std::expected<void, base::Error> send_stop_and_wait(const ScHandle& service, bool wait);
std::expected<void, base::Error> stop_service_by_name(bool wait);

}  // namespace windows_vpn_service
