#pragma once
// The command handler of the native commands.

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace commands {

// Handles `start_tap_and_get_mac_address`, `connect_vpn`, `stop_vpn_service`
// and `check_logged_in_cookie` (names compared exactly): starts the command
// as a task on the app's runtime, which answers the call once, and returns
// true. False for any other name; the call is left untouched then.
bool dispatch_command(const shell::AppHandle& app, shell::Invocation& call);

}  // namespace commands
