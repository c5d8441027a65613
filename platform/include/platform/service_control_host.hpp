#pragma once
// Facilities of the host Service Control Manager that have no Windows call:
// where its state lives, the Windows command-line rules it starts services
// with, and a way for tests to act as a caller without elevation.
//
// The manager is a process of its own, `quarro-lan-scm`, run as root (as the
// Windows one runs as the system). It owns <host root>/scm: the service
// database, each service's run folder, and the socket `manager.sock` on
// which every call of service_control.hpp is one request. Callers are told
// apart by their peer credentials: root is LocalSystem and Administrators;
// any other user is Authenticated Users and Everyone, and also Interactive
// when its uid lies in the UID_MIN..UID_MAX range of /etc/login.defs (the
// accounts of people, 1000..60000 by default; daemon accounts and nobody
// are not). With no manager running the calls fail with
// RPC_S_SERVER_UNAVAILABLE (1722).
//
//   quarro-lan-scm [--host-root DIR] [--daemon]   serve DIR ($QUARRO_LAN_HOST_ROOT
//                                                 by default); --daemon returns
//                                                 once it serves
//   quarro-lan-scm [--host-root DIR] --stop       stop the manager of DIR
//
// A second manager for the same root is refused (exit status 3). Stopping
// (--stop, SIGTERM) sends Stop to the running services and ends those still
// running 10 s later. Services are started as root with the manager's own
// environment, never the caller's, and a manager ends the processes of
// services that one before it left behind.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::scm::host {

// CommandLineToArgvW's rules: the program name ends at the first blank
// outside quotes, with no escapes; later arguments follow the backslash and
// quote rules of the C runtime.
std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// Case-insensitive identity of service names (ASCII case folding).
bool same_name(std::u16string_view a, std::u16string_view b);

// How long a started program gets to call the control dispatcher before the
// start fails with ERROR_SERVICE_REQUEST_TIMEOUT; the Windows default, 30 s,
// unless the manager's $QUARRO_LAN_SCM_START_TIMEOUT_MS says otherwise.
std::chrono::milliseconds start_timeout();

namespace testing {
// From now on this process's opens are checked as those of a caller without
// elevation (Interactive, Authenticated Users, Everyone), whatever its real
// identity. It can only take rights away.
void act_without_elevation(bool on);
}  // namespace testing

}  // namespace platform::scm::host
