#pragma once
// The admin service from its start by the Service Control Manager to its end.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "ipc/app_messages.hpp"
#include "platform/file_identity.hpp"
#include "platform/io_error.hpp"
#include "process_entry/command_line.hpp"
#include "runtime/channel.hpp"
#include "windows_vpn_service/message_loop.hpp"
#include "windows_vpn_service/service_control.hpp"

namespace windows_vpn_service {

struct ServiceArgs {
  std::string logging_directory;
  std::string ipc_server_name;
};

std::string fmt_service_usage_text(std::span<const std::string> command_name);
// `args` starts with the command name, which is not parsed.
std::expected<ServiceArgs, process_entry::EarlyExit> parse_service_args(std::span<const std::string> args);

// Everything the service calls outside this component.
struct ServiceEnvironment {
  LoopEnvironment loop;
  std::function<std::expected<void, platform::IoError>()> remove_speed_limit_policy;
  // Blocking: removes what a killed run left behind.
  std::function<void()> remove_stale_speed_limit_policy;
  std::function<std::expected<platform::scm::ServiceStatusHandle, ServiceError>(const ControlEventSender&)>
      register_control_handler;
  std::function<std::expected<void, ServiceError>(platform::scm::ServiceStatusHandle)> report_service_running;
  std::function<std::expected<void, ServiceError>(platform::scm::ServiceStatusHandle)> report_service_stopped;
  // Who started the service; none: whoever runs the process. The service
  // acts on the app's paths, and talks to an app, of that user alone.
  std::optional<platform::files::FileIdentity> starting_user;
};
ServiceEnvironment real_service_environment();

// The service main function given to the control dispatcher.
void service_main(std::uint32_t argc, char16_t** argv);

// What service_main does with its parsed arguments: builds the runtime, runs
// run_service on the calling thread (spawned tasks go to the runtime's
// workers), shuts the runtime down, and panics on an error.
void drive_service(ServiceArgs args, ServiceEnvironment environment);

boost::asio::awaitable<std::expected<void, base::Error>> run_service(ServiceArgs args, ServiceEnvironment environment);

// What the route callback shares with the router's release hook.
struct RouteEnds {
  std::optional<ControlEventSender> control_events;
  std::optional<runtime::Sender<ipc::ToServiceMessages>> app_messages;
};

// The route callback: one decoded message (or its decode failure) into the
// app-message channel.
void forward_to_service_message(RouteEnds& ends,
                                std::expected<ipc::ToServiceMessages, ipc::SerializationError> message);
// The router's release of the route: a stop signal, then the ends are dropped.
void release_route(RouteEnds& ends);

}  // namespace windows_vpn_service
