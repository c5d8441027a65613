#pragma once
// The adapter's link state, IPv4 address and DHCP setting.

#include <array>
#include <cstdint>

#include "tap_windows/tap_adapter.hpp"

namespace tap_windows {

using Ipv4 = std::array<std::uint8_t, 4>;

// The driver reports the link as connected.
IoResult set_media_connected(const TapAdapter& adapter);
// Replaces the adapter's IPv4 addresses by `ip_address` with the prefix length
// of `ip_mask`'s leading one bits, then turns DHCP off (a failure there is
// only logged).
IoResult set_ipv4_address(const TapAdapter& adapter, Ipv4 ip_address, Ipv4 ip_mask);
// Turns DHCP off for the interface in the registry.
IoResult disable_dhcp(std::uint64_t luid);

// The number of leading one bits of the mask, first byte most significant.
std::uint8_t prefix_length(Ipv4 mask);

}  // namespace tap_windows
