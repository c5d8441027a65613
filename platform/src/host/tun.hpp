#pragma once
// The kernel's TAP devices (/dev/net/tun): persistent multi-queue devices,
// so that a second open of a device while an earlier one is held succeeds
// (the device file keeps only the newest queue attached).

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "base/unique_fd.hpp"

namespace platform::host::tun {

// Creates a persistent TAP device named from `pattern` ("qtap%d"); returns
// the name the kernel chose. Errors are errno values.
std::expected<std::string, int> create_persistent(const std::string& pattern);
// Attaches a new queue of an existing device: a non-blocking fd. ENODEV
// when no TAP device has that name.
std::expected<base::UniqueFd, int> open_queue(const std::string& name);

// Control requests through an AF_INET socket of the device's namespace.
std::expected<std::array<std::uint8_t, 6>, int> hardware_address(int control_socket, const std::string& name);
std::expected<std::uint32_t, int> mtu(int control_socket, const std::string& name);
std::expected<void, int> set_up(int control_socket, const std::string& name);
// On an attached queue only.
std::expected<void, int> set_carrier(int tun_fd, bool on);
// Takes a queue out of the device (it gets no frames, and its reads and
// writes fail with EBADFD) or puts it back.
std::expected<void, int> set_queue_attached(int tun_fd, bool attached);

}  // namespace platform::host::tun
