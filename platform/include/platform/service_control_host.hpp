#pragma once
// Facilities of the host Service Control Manager that have no Windows call:
// where its state lives, the Windows command-line rules it starts services
// with, and a way for tests to act as a caller without elevation.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::scm::host {

// $QUARRO_LAN_HOST_ROOT, or /var/lib/quarro-lan-host.
std::filesystem::path host_root();

// CommandLineToArgvW's rules: the program name ends at the first blank
// outside quotes, with no escapes; later arguments follow the backslash and
// quote rules of the C runtime.
std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// How long a started program gets to call the control dispatcher before the
// start fails with ERROR_SERVICE_REQUEST_TIMEOUT; the Windows default, 30 s,
// unless $QUARRO_LAN_SCM_START_TIMEOUT_MS says otherwise.
std::chrono::milliseconds start_timeout();

namespace testing {
// From now on this process's calls are checked as those of a caller without
// elevation, whatever its real identity. It can only take rights away.
void act_without_elevation(bool on);
}  // namespace testing

}  // namespace platform::scm::host
