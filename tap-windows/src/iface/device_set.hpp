#pragma once
// Steps shared by the adapter operations: device set, hardware id, LUID.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/iphlpapi.hpp"
#include "platform/registry.hpp"
#include "platform/setupapi.hpp"
#include "platform/win32_error_codes.hpp"

namespace tap_windows::detail {

// A failing Windows call, in the adapter layer's HRESULT form.
platform::IoError win32_error(std::int32_t code);
// The same for the error of a Win32 call.
platform::IoError win32_error(const platform::IoError& error);
// A failure of the program's own, with its text.
platform::IoError own_error(platform::ErrorKind kind, std::string text);
// "invalid utf-16: lone surrogate found"
platform::IoError lone_surrogate_error();

// The text up to its first NUL (all of it when there is none).
inline std::u16string_view until_nul(std::u16string_view text) {
  const auto nul = text.find(u'\0');
  return nul == std::u16string_view::npos ? text : text.substr(0, nul);
}

// Strict decoding of Windows text.
std::expected<std::string, platform::IoError> decode_utf16(std::u16string_view text);

// The present devices of the network class.
std::expected<platform::DevInfoSet, platform::IoError> open_device_set();

// Calls `visit(device)` for each element until it returns true or the set
// ends; elements whose enumeration fails are skipped. True when one passed.
template <typename Visit>
bool visit_devices(const platform::DevInfoSet& set, Visit&& visit) {
  for (std::uint32_t index = 0;; ++index) {
    auto device = platform::SetupDiEnumDeviceInfo(set, index);
    if (!device) {
      if (device.error().raw_os_error() == platform::ERROR_NO_MORE_ITEMS) {
        return false;
      }
      continue;
    }
    if (visit(*device)) {
      return true;
    }
  }
}

// The first string of the device's hardware id list.
std::expected<std::string, platform::IoError> get_hardware_id(const platform::DevInfoSet& set,
                                                              const platform::SpDevinfoData& device);

// Same length and equal after folding ASCII A-Z to lower case.
bool component_id_matches(std::string_view hardware_id, std::string_view component_id);

// The device's driver key, opened for reading the LUID values and waiting on them.
std::expected<platform::RegKey, platform::IoError> open_driver_key(const platform::DevInfoSet& set,
                                                                   const platform::SpDevinfoData& device);

// "*IfType" and "NetLuidIndex" of a driver key, composed into a NET_LUID.
std::expected<std::uint64_t, platform::IoError> read_luid_values(const platform::RegKey& key);

// The braced text of the interface GUID of `luid`.
std::expected<std::string, platform::IoError> interface_guid_text(std::uint64_t luid);

std::expected<std::uint64_t, platform::IoError> get_device_luid(const platform::DevInfoSet& set,
                                                                const platform::SpDevinfoData& device);

}  // namespace tap_windows::detail
