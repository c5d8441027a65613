#pragma once
// The VPN commands, the start-up preload and the ping-failed notifier. The
// commands that talk to the service hold the ServiceControl lock from the
// link check to their end.

#include <expected>

#include "commands/command_error.hpp"
#include "commands/service_connection.hpp"
#include "ipc/app_messages.hpp"
#include "runtime/types.hpp"
#include "shell/app.hpp"
#include "tap_windows/mac_address.hpp"

namespace commands {

inline constexpr std::string_view PING_FAILED_EVENT = "pingfailed";

runtime::awaitable<std::expected<tap_windows::MacAddress, CommandError>> start_tap_and_get_mac_address(
    shell::AppHandle app, ServiceControl control);

runtime::awaitable<std::expected<void, CommandError>> connect_vpn(shell::AppHandle app, ServiceControl control,
                                                                  ipc::VpnParameters parameters);

// Takes no lock and leaves the link alone: its route clears it once the
// stopped service's end closes.
runtime::awaitable<std::expected<void, CommandError>> stop_vpn_service(ServiceControl control);

// Started once by the setup hook; the ServiceControl comes from the app's
// managed state. Failures are logged.
runtime::awaitable<void> preload_service(shell::AppHandle app);

// Raises "pingfailed" for every StatusReportVpnPingFailed `replies` sees,
// until its receive fails.
runtime::awaitable<void> notify_ping_failed(shell::AppHandle app, Replies replies);

}  // namespace commands
