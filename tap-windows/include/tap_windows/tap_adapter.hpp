#pragma once
// The TAP-Windows adapter: find, create, rename, open and delete it, and the
// control requests on its device file.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/guid.hpp"
#include "platform/io_error.hpp"
#include "platform/tap_device.hpp"
#include "tap_windows/mac_address.hpp"

namespace tap_windows {

inline constexpr std::string_view kAdapterAlias = "Quarro LAN";
inline constexpr std::string_view kComponentId = "tap0901";

// An opened adapter. Owns its device file handle, which closes when the
// adapter is dropped; move-only.
struct TapAdapter {
  // The hardware id the adapter was matched or created with.
  std::string component_id;
  // NET_LUID of the adapter's interface.
  std::uint64_t luid = 0;
  // The device file, open for overlapped reading and writing.
  platform::FileHandle handle;
};

using IoResult = std::expected<void, platform::IoError>;

// The adapter whose interface bears `alias`. Not-found kind (no text) when no
// interface has the alias, "Device not found" when no present device with
// `component_id` owns that interface.
std::expected<TapAdapter, platform::IoError> open_adapter(std::string_view component_id, std::string_view alias);
// Installs a new adapter with the best compatible driver and opens it.
std::expected<TapAdapter, platform::IoError> create_adapter(std::string_view component_id);
// Gives the adapter's interface a new alias (through netsh).
IoResult rename_adapter(const TapAdapter& adapter, std::string_view new_alias);
// Removes the adapter's device from the machine.
IoResult delete_adapter(const TapAdapter& adapter);

std::expected<MacAddress, platform::IoError> get_tap_mac(const platform::FileHandle& handle);
// A control request with a 4-byte input and a 4-byte output.
std::expected<std::uint32_t, platform::IoError> tap_ioctl_u32(const platform::FileHandle& handle, std::uint32_t code,
                                                              std::uint32_t input);
std::expected<platform::Guid, platform::IoError> luid_to_guid(std::uint64_t luid);
// The braced upper-case text form; a failure keeps the plain Win32 code.
std::expected<std::string, platform::IoError> guid_to_string(const platform::Guid& guid);
std::expected<platform::FileHandle, platform::IoError> open_device_file(std::uint64_t luid);

}  // namespace tap_windows
