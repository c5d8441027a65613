#pragma once
// Registering and removing the admin service (the --install-service and
// --uninstall-service runs).

#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace windows_vpn_service {

inline constexpr std::string_view SERVICE_DESCRIPTION = "Quarro LAN VPN Service for setting up TAP device as admin";
inline constexpr std::string_view SERVICE_SWITCH = "--vpn-admin-helper";

// One argument escaped by the Windows command-line rules.
std::string escape_command_line_argument(std::string_view argument);
// The binary path of the service: the escaped executable path, a blank and the switch.
std::string service_command_line(std::string_view executable_path);

// Creates "Quarro LAN" or rewrites its configuration, sets its description
// and gives the Interactive group the rights to start and stop it.
std::expected<void, base::Error> install_service();
// Stops "Quarro LAN", waiting up to 10 s, and deletes it.
std::expected<void, base::Error> uninstall_service();

}  // namespace windows_vpn_service
