#pragma once
// SetupAPI: device information sets, device properties, driver lists and
// class installers. A failure is an IoError carrying the Win32 code
// (SetupAPI's own are 0xE00002xx).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.hpp"
#include "platform/handle.hpp"
#include "platform/io_error.hpp"
#include "platform/registry.hpp"

namespace platform {

namespace detail {
struct DevInfoSetState;
void close_state(DevInfoSetState* state) noexcept;  // SetupDiDestroyDeviceInfoList
}  // namespace detail

// A device information set (HDEVINFO); destroyed when dropped.
using DevInfoSet = UniqueHandle<detail::DevInfoSetState>;

// SP_DEVINFO_DATA: one element of a set. `reserved` identifies the element
// inside its set (the implementation's own value).
struct SpDevinfoData {
  Guid class_guid;
  std::uint32_t dev_inst = 0;
  std::uintptr_t reserved = 0;
};

// SP_DRVINFO_DATA_W (the fields the program reads are `driver_version`, the
// four 16-bit parts of DriverVer packed high to low, and `reserved`, which
// identifies the driver inside the element's list).
struct SpDrvinfoData {
  std::uint32_t driver_type = 0;
  std::uintptr_t reserved = 0;
  std::u16string description;
  std::u16string mfg_name;
  std::u16string provider_name;
  std::uint64_t driver_date = 0;  // FILETIME
  std::uint64_t driver_version = 0;
};

// SP_DRVINFO_DETAIL_DATA_W. `hardware_id` holds the raw UTF-16 multi-string
// (each string NUL-ended, the list ended by one more NUL), not validated.
struct SpDrvinfoDetailData {
  std::uint64_t inf_date = 0;
  std::u16string section_name;
  std::u16string inf_file_name;
  std::u16string drv_description;
  std::vector<char16_t> hardware_id;
};
// Bytes the detail record needs before its hardware id list.
inline constexpr std::size_t kDrvinfoDetailFixedSize = 1584;

inline constexpr std::uint32_t DIGCF_DEFAULT = 0x01;
inline constexpr std::uint32_t DIGCF_PRESENT = 0x02;
inline constexpr std::uint32_t DIGCF_ALLCLASSES = 0x04;
inline constexpr std::uint32_t DIGCF_PROFILE = 0x08;

inline constexpr std::uint32_t SPDRP_HARDWAREID = 0x01;

inline constexpr std::uint32_t DICS_FLAG_GLOBAL = 0x01;
inline constexpr std::uint32_t DIREG_DEV = 0x01;
inline constexpr std::uint32_t DIREG_DRV = 0x02;

inline constexpr std::uint32_t DICD_GENERATE_ID = 0x01;

inline constexpr std::uint32_t SPDIT_CLASSDRIVER = 0x01;
inline constexpr std::uint32_t SPDIT_COMPATDRIVER = 0x02;

inline constexpr std::uint32_t DIF_INSTALLDEVICE = 0x02;
inline constexpr std::uint32_t DIF_REMOVE = 0x05;
inline constexpr std::uint32_t DIF_REGISTERDEVICE = 0x19;
inline constexpr std::uint32_t DIF_INSTALLINTERFACES = 0x20;
inline constexpr std::uint32_t DIF_REGISTER_COINSTALLERS = 0x22;

// SetupDiGetClassDevsW: the devices of `class_guid` (null: all classes,
// needs DIGCF_ALLCLASSES); an empty `enumerator` means none; DIGCF_PRESENT
// keeps only devices that are present (installed and not removed).
std::expected<DevInfoSet, IoError> SetupDiGetClassDevsW(const Guid* class_guid, std::u16string_view enumerator,
                                                        std::uint32_t flags);

// SetupDiCreateDeviceInfoList: an empty set for `class_guid` (may be null).
std::expected<DevInfoSet, IoError> SetupDiCreateDeviceInfoList(const Guid* class_guid);

// SetupDiDestroyDeviceInfoList now (the handle becomes empty). Elements that
// were never registered (DIF_REGISTERDEVICE) go with the set.
std::expected<void, IoError> SetupDiDestroyDeviceInfoList(DevInfoSet& set);

// SetupDiEnumDeviceInfo: the element at `index` (from 0); ERROR_NO_MORE_ITEMS
// past the last one.
std::expected<SpDevinfoData, IoError> SetupDiEnumDeviceInfo(const DevInfoSet& set, std::uint32_t index);

// SetupDiGetDeviceRegistryPropertyW into `buffer`: the bytes written and the
// value's type (`*reg_type` when not null). An empty or too small buffer gives
// ERROR_INSUFFICIENT_BUFFER with `*required_size` (when not null) set to the
// size needed; ERROR_INVALID_DATA when the device has no such property.
// SPDRP_HARDWAREID is a REG_MULTI_SZ of UTF-16 little-endian units.
std::expected<std::uint32_t, IoError> SetupDiGetDeviceRegistryPropertyW(const DevInfoSet& set,
                                                                        const SpDevinfoData& device,
                                                                        std::uint32_t property, std::uint32_t* reg_type,
                                                                        std::span<std::uint8_t> buffer,
                                                                        std::uint32_t* required_size);

// SetupDiSetDeviceRegistryPropertyW: replaces the property with `data`.
std::expected<void, IoError> SetupDiSetDeviceRegistryPropertyW(const DevInfoSet& set, const SpDevinfoData& device,
                                                               std::uint32_t property,
                                                               std::span<const std::uint8_t> data);

// SetupDiOpenDevRegKey: opens the device's hardware (DIREG_DEV) or driver
// (DIREG_DRV) key with access `sam`. The driver key of a device that is not
// installed yet does not exist: ERROR_KEY_DOES_NOT_EXIST (0xE0000204) then.
std::expected<RegKey, IoError> SetupDiOpenDevRegKey(const DevInfoSet& set, const SpDevinfoData& device,
                                                    std::uint32_t scope, std::uint32_t hw_profile,
                                                    std::uint32_t key_type, std::uint32_t sam);

// SetupDiClassNameFromGuidW: the class name ("Net" for the network class);
// ERROR_INSUFFICIENT_BUFFER when it needs more than `buffer_units` units with
// its NUL; ERROR_INVALID_CLASS for an unknown class. The result has no NUL.
std::expected<std::u16string, IoError> SetupDiClassNameFromGuidW(const Guid& class_guid, std::size_t buffer_units);

// SetupDiCreateDeviceInfoW: a new element in `set`, known only to the set
// until DIF_REGISTERDEVICE registers it. DICD_GENERATE_ID makes `device_name`
// the base of a generated, unique instance id.
std::expected<SpDevinfoData, IoError> SetupDiCreateDeviceInfoW(const DevInfoSet& set, std::u16string_view device_name,
                                                               const Guid& class_guid, std::u16string_view description,
                                                               std::uint32_t flags);

// SetupDiSetSelectedDevice: the element that class installers act on.
std::expected<void, IoError> SetupDiSetSelectedDevice(const DevInfoSet& set, const SpDevinfoData& device);

// SetupDiBuildDriverInfoList: SPDIT_COMPATDRIVER lists the store's drivers
// that name one of the device's hardware ids (possibly none: no error).
std::expected<void, IoError> SetupDiBuildDriverInfoList(const DevInfoSet& set, const SpDevinfoData& device,
                                                        std::uint32_t driver_type);

// SetupDiEnumDriverInfoW: the driver at `index` of the built list;
// ERROR_NO_MORE_ITEMS past the last one (and when no list was built).
std::expected<SpDrvinfoData, IoError> SetupDiEnumDriverInfoW(const DevInfoSet& set, const SpDevinfoData& device,
                                                             std::uint32_t driver_type, std::uint32_t index);

// SetupDiGetDriverInfoDetailW into a buffer of `buffer_size` bytes:
// ERROR_INSUFFICIENT_BUFFER when kDrvinfoDetailFixedSize plus 2 bytes per
// hardware id unit exceeds it.
std::expected<SpDrvinfoDetailData, IoError> SetupDiGetDriverInfoDetailW(const DevInfoSet& set,
                                                                        const SpDevinfoData& device,
                                                                        const SpDrvinfoData& driver,
                                                                        std::size_t buffer_size);

// SetupDiSetSelectedDriverW: the driver DIF_INSTALLDEVICE installs.
std::expected<void, IoError> SetupDiSetSelectedDriverW(const DevInfoSet& set, const SpDevinfoData& device,
                                                       const SpDrvinfoData& driver);

// SetupDiDestroyDriverInfoList.
std::expected<void, IoError> SetupDiDestroyDriverInfoList(const DevInfoSet& set, const SpDevinfoData& device,
                                                          std::uint32_t driver_type);

// SetupDiCallClassInstaller:
// - DIF_REGISTERDEVICE: the element becomes a device of the machine (still
//   not present: no driver, no driver key);
// - DIF_REGISTER_COINSTALLERS, DIF_INSTALLINTERFACES: succeed, nothing to do;
// - DIF_INSTALLDEVICE: installs the selected driver (ERROR_NO_DRIVER_SELECTED
//   without one); the device becomes present, its driver key and interface
//   appear (the LUID values "NetLuidIndex" and "*IfType" may be written to
//   the driver key shortly after the call returns);
// - DIF_REMOVE: removes the device, its interface and keys from the machine.
std::expected<void, IoError> SetupDiCallClassInstaller(std::uint32_t install_function, const DevInfoSet& set,
                                                       const SpDevinfoData& device);

}  // namespace platform
