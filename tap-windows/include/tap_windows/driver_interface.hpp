#pragma once
// What passes between the program and the TAP-Windows driver.

#include <cstdint>
#include <string_view>

#include "platform/guid.hpp"

namespace tap_windows {

inline constexpr std::uint32_t TAP_WIN_IOCTL_GET_MAC = 0x220004;
inline constexpr std::uint32_t TAP_WIN_IOCTL_GET_MTU = 0x22000C;
inline constexpr std::uint32_t TAP_WIN_IOCTL_SET_MEDIA_STATUS = 0x220018;

// Device file: kDeviceFilePrefix + braced upper-case interface GUID + kDeviceFileSuffix.
inline constexpr std::u16string_view kDeviceFilePrefix = u"\\\\.\\Global\\";
inline constexpr std::u16string_view kDeviceFileSuffix = u".tap";

// The driver package, relative to the executable's folder.
inline constexpr std::string_view kDriverPackageFolder = "tap-windows";
inline constexpr std::string_view kDriverPackageArch = "amd64";
inline constexpr std::string_view kDriverPackageInf = "OemVista.inf";

inline constexpr platform::Guid kNetworkClassGuid = platform::GUID_DEVCLASS_NET;

}  // namespace tap_windows
