#pragma once
// The Service Control Manager: the manager and service handles, service
// configuration, status, controls, start, the service object's security, and
// the calls a service process makes (control dispatcher, control handler,
// status reports). The functions mirror the Windows calls of the same names;
// a failure carries the Windows error code.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_identity.hpp"
#include "platform/io_error.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform::scm {

// Manager access rights.
inline constexpr std::uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr std::uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr std::uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr std::uint32_t SC_MANAGER_LOCK = 0x0008;
inline constexpr std::uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr std::uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

// Standard and service access rights.
inline constexpr std::uint32_t DELETE = 0x00010000;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t WRITE_OWNER = 0x00080000;
inline constexpr std::uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr std::uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr std::uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr std::uint32_t SERVICE_START = 0x0010;
inline constexpr std::uint32_t SERVICE_STOP = 0x0020;
inline constexpr std::uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr std::uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr std::uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control.
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr std::uint32_t SERVICE_BOOT_START = 0;
inline constexpr std::uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_DISABLED = 4;
inline constexpr std::uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr std::uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Service states.
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

// Controls accepted.
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr std::uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x8;
inline constexpr std::uint32_t SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

// Control codes.
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr std::uint32_t SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr std::uint32_t SERVICE_CONTROL_NETBINDREMOVE = 8;
inline constexpr std::uint32_t SERVICE_CONTROL_NETBINDENABLE = 9;
inline constexpr std::uint32_t SERVICE_CONTROL_NETBINDDISABLE = 10;
inline constexpr std::uint32_t SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr std::uint32_t SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
inline constexpr std::uint32_t SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr std::uint32_t SERVICE_CONTROL_SESSIONCHANGE = 14;
inline constexpr std::uint32_t SERVICE_CONTROL_PRESHUTDOWN = 15;
inline constexpr std::uint32_t SERVICE_CONTROL_TIMECHANGE = 16;
inline constexpr std::uint32_t SERVICE_CONTROL_TRIGGEREVENT = 32;

// Codes of this facility, also by the facility's name.
using platform::ERROR_CALL_NOT_IMPLEMENTED;
using platform::ERROR_DUPLICATE_SERVICE_NAME;
using platform::ERROR_INVALID_NAME;
using platform::ERROR_INVALID_SERVICE_ACCOUNT;
using platform::ERROR_INVALID_SERVICE_CONTROL;
using platform::ERROR_PROCESS_ABORTED;
using platform::ERROR_SERVICE_NO_THREAD;

inline constexpr std::uint32_t SC_STATUS_PROCESS_INFO = 0;
inline constexpr std::uint32_t SERVICE_CONFIG_DESCRIPTION = 1;

struct ScHandleObject;
using ScHandle = ScHandleObject*;
struct StatusHandleObject;
using ServiceStatusHandle = StatusHandleObject*;

struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ServiceStatusProcess {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  std::uint32_t process_id = 0;
  std::uint32_t service_flags = 0;
};

// QueryServiceConfigW, as owned values.
struct ServiceConfig {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::u16string binary_path_name;
  std::u16string load_order_group;
  std::u16string dependencies;  // NUL-separated list
  std::u16string service_start_name;
  std::u16string display_name;
};

struct ServiceDescription {
  const char16_t* description = nullptr;
};

// Every string argument is a NUL-terminated UTF-16 string; a null pointer
// stands for "absent" where Windows allows one.

// OpenSCManagerW for the local machine and its active database.
std::expected<ScHandle, IoError> open_sc_manager(std::uint32_t desired_access);
std::expected<ScHandle, IoError> open_service(ScHandle manager, const char16_t* service_name,
                                              std::uint32_t desired_access);
// CreateServiceW (no tag id). `dependencies` is a double-NUL-terminated list.
std::expected<ScHandle, IoError> create_service(ScHandle manager, const char16_t* service_name,
                                                const char16_t* display_name, std::uint32_t desired_access,
                                                std::uint32_t service_type, std::uint32_t start_type,
                                                std::uint32_t error_control, const char16_t* binary_path_name,
                                                const char16_t* load_order_group, const char16_t* dependencies,
                                                const char16_t* service_start_name, const char16_t* password);
// ChangeServiceConfigW (no tag id): SERVICE_NO_CHANGE and null leave a setting as it is.
std::expected<void, IoError> change_service_config(ScHandle service, std::uint32_t service_type,
                                                   std::uint32_t start_type, std::uint32_t error_control,
                                                   const char16_t* binary_path_name, const char16_t* load_order_group,
                                                   const char16_t* dependencies, const char16_t* service_start_name,
                                                   const char16_t* password, const char16_t* display_name);
// ChangeServiceConfig2W; SERVICE_CONFIG_DESCRIPTION with a ServiceDescription.
std::expected<void, IoError> change_service_config2(ScHandle service, std::uint32_t info_level, const void* info);
std::expected<ServiceConfig, IoError> query_service_config(ScHandle service);
// QueryServiceConfig2W for SERVICE_CONFIG_DESCRIPTION (empty when none is set).
std::expected<std::u16string, IoError> query_service_description(ScHandle service);
std::expected<void, IoError> delete_service(ScHandle service);
std::expected<ServiceStatusProcess, IoError> query_service_status_ex(ScHandle service, std::uint32_t info_level);
// ControlService: the status after the control was handled.
std::expected<ServiceStatus, IoError> control_service(ScHandle service, std::uint32_t control);
// StartServiceW: the arguments go to the service main after the service name.
std::expected<void, IoError> start_service(ScHandle service, std::uint32_t argc, const char16_t* const* argv);
std::expected<void, IoError> close_service_handle(ScHandle handle);
// QueryServiceObjectSecurity: a self-relative descriptor into `buffer`;
// ERROR_INSUFFICIENT_BUFFER with `*bytes_needed` set when it does not fit.
std::expected<void, IoError> query_service_object_security(ScHandle service, std::uint32_t security_information,
                                                           void* buffer, std::uint32_t buffer_size,
                                                           std::uint32_t* bytes_needed);

// --- In the service process. ---

using ServiceMainFunction = void (*)(std::uint32_t argc, char16_t** argv);
using HandlerFunctionEx = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                            void* context);

struct ServiceTableEntry {
  const char16_t* service_name = nullptr;
  ServiceMainFunction service_proc = nullptr;
};

// StartServiceCtrlDispatcherW: `table` ends with an all-null entry. Blocks on
// the calling thread, serving controls to the registered handler, until the
// service has reported SERVICE_STOPPED.
std::expected<void, IoError> start_service_ctrl_dispatcher(const ServiceTableEntry* table);
std::expected<ServiceStatusHandle, IoError> register_service_ctrl_handler_ex(const char16_t* service_name,
                                                                             HandlerFunctionEx handler, void* context);
std::expected<void, IoError> set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

// Who asked the Service Control Manager to start this service, once
// start_service_ctrl_dispatcher has begun; nothing in a process that the
// manager did not start. (The host's manager hands over the identity it
// took from the caller's socket credentials.)
std::optional<files::FileIdentity> service_starter();

}  // namespace platform::scm
