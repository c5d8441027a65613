/*
 * Thin wrappers over the Linux TUN/TAP ioctls: create a persistent TAP device, open a multi-queue
 * descriptor on an existing one, query or change interface attributes, and attach or detach
 * queues. Failures come back as errno values in std::unexpected. Carrier and queue calls act on a
 * TUN descriptor, while address, MTU and flag calls go through a caller-supplied control socket
 * and the interface name.
 */
#include "tun.hpp"

#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::host::tun {

namespace {
constexpr short kFlags = IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE;

// The name is truncated to IFNAMSIZ-1 bytes, and the zeroed ifreq keeps it terminated. The kernel
// may fill in the name it chose, for instance from a %d pattern, and that name is copied back.
int attach(int fd, const std::string& name, std::string* chosen) {
  ifreq ifr{};
  ifr.ifr_flags = kFlags;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return errno;
  if (chosen != nullptr) *chosen = ifr.ifr_name;
  return 0;
}
}  // namespace

std::expected<std::string, int> create_persistent(const std::string& pattern) {
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string name;
  int err = attach(fd.get(), pattern, &name);
  // Persistence keeps the device alive after this descriptor closes, so fd is closed on success as
  // well as on failure.
  if (err == 0 && ::ioctl(fd.get(), TUNSETPERSIST, 1) != 0) err = errno;
  fd.reset();
  if (err != 0) return std::unexpected(err);
  return name;
}

std::expected<base::UniqueFd, int> open_queue(const std::string& name) {
  // TUNSETIFF would create a missing device: only attach to one that exists.
  if (name.empty() || name.size() >= IFNAMSIZ || ::if_nametoindex(name.c_str()) == 0) {
    return std::unexpected(ENODEV);
  }
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  if (int err = attach(fd.get(), name, nullptr); err != 0) {
    // An existing interface that is not one of our TAP devices.
    return std::unexpected(err == EINVAL || err == EBUSY ? ENODEV : err);
  }
  // Offloads belong to the device and may outlive the queue that set them
  // (tap_offload.cpp); a plain queue must never get a large packet.
  (void)::ioctl(fd.get(), TUNSETOFFLOAD, 0u);
  return fd;
}

std::expected<std::array<std::uint8_t, 6>, int> hardware_address(int control_socket, const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(control_socket, SIOCGIFHWADDR, &ifr) != 0) return std::unexpected(errno);
  std::array<std::uint8_t, 6> mac{};
  // Takes the first six bytes of sa_data as the Ethernet address.
  std::memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, mac.size());
  return mac;
}

std::expected<std::uint32_t, int> mtu(int control_socket, const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(control_socket, SIOCGIFMTU, &ifr) != 0) return std::unexpected(errno);
  return static_cast<std::uint32_t>(ifr.ifr_mtu);
}

std::expected<void, int> set_up(int control_socket, const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(control_socket, SIOCGIFFLAGS, &ifr) != 0) return std::unexpected(errno);
  // The interface is already up, so no flags are written.
  if ((ifr.ifr_flags & IFF_UP) != 0) return {};
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(control_socket, SIOCSIFFLAGS, &ifr) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> set_carrier(int tun_fd, bool on) {
  int value = on ? 1 : 0;
  if (::ioctl(tun_fd, TUNSETCARRIER, &value) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> set_queue_attached(int tun_fd, bool attached) {
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>(attached ? IFF_ATTACH_QUEUE : IFF_DETACH_QUEUE);
  if (::ioctl(tun_fd, TUNSETQUEUE, &ifr) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace platform::host::tun
