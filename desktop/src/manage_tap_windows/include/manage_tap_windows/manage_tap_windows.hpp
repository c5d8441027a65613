#pragma once
// Prepares the machine for a VPN session: the TAP driver package, the adapter
// and its name, the speed-limit QoS policy and the network profile.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/io_error.hpp"
#include "tap_windows/iface.hpp"
#include "tap_windows/tap_adapter.hpp"

namespace manage_tap_windows {

inline constexpr std::string_view kQosPolicyName = "Quarro LAN Adapter";

// Fills an empty `slot` with the open adapter, installing the driver package
// and creating and naming the adapter when none exists. Blocking.
std::expected<void, base::Error> install_and_open_tap_device(std::optional<tap_windows::TapAdapter>& slot);

// Creates or updates the speed-limit policy on the adapter's address. Blocking
// (run it on the blocking pool); a failure is logged, not returned.
void set_speed_limit_policy(tap_windows::Ipv4 ip_address, std::uint32_t speed_limit_bits_per_second);

// Sets the adapter's network profile to Private. Blocking; a failure is logged.
void set_network_profile_private();

// Starts the policy's removal without waiting for it.
std::expected<void, platform::IoError> remove_speed_limit_policy();

// Removes the policy a run that could not tidy up left behind (a killed
// service), with the same script, and waits for it. Blocking. No policy to
// remove is the usual outcome and is not reported; PowerShell that cannot be
// started is logged.
void remove_stale_speed_limit_policy();

// The PowerShell scripts the operations run.
std::string speed_limit_script(tap_windows::Ipv4 ip_address, std::uint32_t speed_limit_bits_per_second);
std::string network_profile_script();
std::string remove_speed_limit_script();

}  // namespace manage_tap_windows
