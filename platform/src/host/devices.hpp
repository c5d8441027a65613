#pragma once
// The device tree in the host registry: network devices under
// Enum\ROOT\<name>\NNNN, their driver keys under the network class key and
// the Tcpip interface keys. An installed device is backed by a persistent
// Linux TAP device of the calling thread's network namespace.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver_store.hpp"
#include "platform/guid.hpp"
#include "platform/iphlpapi.hpp"

namespace platform::host::devices {

inline constexpr const char* kEnumRoot = "SYSTEM\\CurrentControlSet\\Enum\\ROOT";
inline constexpr const char* kNetClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kTcpipInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr std::uint32_t kIfTypeEthernet = 6;

std::filesystem::path hklm(const std::string& subkey);

struct Device {
  std::string instance_id;  // "ROOT\NET\0000" (as stored: lower case)
  std::filesystem::path key;
  std::vector<std::uint8_t> hardware_id;  // REG_MULTI_SZ data, empty when unset
  bool has_hardware_id = false;
  std::optional<std::string> driver;  // "{class}\NNNN" once installed
  std::string host_interface;         // the Linux interface name
};

// Every registered device, in instance id order.
std::vector<Device> registered();
std::optional<Device> find(const std::string& instance_id);
// Installed and its TAP device exists in this namespace.
bool present(const Device& device);
// The driver key of an installed device.
std::optional<std::filesystem::path> driver_key(const Device& device);

// Registers a new device (DIF_REGISTERDEVICE); `base` names the enumerator
// branch ("Net"). Errors are Win32 codes.
std::expected<std::string, std::int32_t> register_device(const std::string& base,
                                                         const std::vector<std::uint8_t>& hardware_id,
                                                         const Guid& class_guid);
// Installs `package`'s driver on a registered device (DIF_INSTALLDEVICE).
std::expected<void, std::int32_t> install(const std::string& instance_id, const drivers::StoredPackage& package,
                                          const drivers::Model& model);
// Removes the device, its TAP device and its keys (DIF_REMOVE).
std::expected<void, std::int32_t> remove(const std::string& instance_id);

// An installed device's identity, read from its driver key.
struct Installed {
  Device device;
  std::filesystem::path driver_key;
  Guid guid;
  std::optional<NetLuid> luid;  // absent while the LUID values are unreadable
};
std::vector<Installed> installed();

// Reads a REG_DWORD, or a REG_QWORD below 2^32, as Windows readers of the
// LUID values accept them.
std::optional<std::uint32_t> read_u32(const std::filesystem::path& key, const std::string& name);

}  // namespace platform::host::devices
