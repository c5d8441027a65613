/*
 * Creates, finds, renames and removes the TAP adapter, and sends control requests to its device
 * file. Creation makes a new network-class device with a generated id, stores the component id as
 * its hardware id and installs the highest-version compatible driver whose hardware id matches. It
 * then waits for the driver key to hold the LUID values, and then for the device file to open.
 * Opening and deleting search the present network devices for one whose hardware id matches and
 * whose driver-key LUID is the wanted one. The device file path is built from the interface GUID
 * that the LUID maps to.
 */
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "device_set.hpp"
#include "platform/guid.hpp"
#include "platform/iphlpapi.hpp"
#include "platform/process.hpp"
#include "platform/setupapi.hpp"
#include "platform/sync.hpp"
#include "platform/tap_device.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "tap_windows/driver_interface.hpp"
#include "tap_windows/tap_adapter.hpp"

namespace tap_windows {

using platform::ErrorKind;
using platform::IoError;
namespace detail_ns = tap_windows::detail;
using detail_ns::own_error;
using detail_ns::win32_error;

namespace {

constexpr std::size_t kGuidBufferUnits = 64;
constexpr std::size_t kClassNameBufferUnits = 32;
constexpr std::size_t kAliasBufferUnits = 257;
constexpr std::size_t kDriverDetailBufferBytes = 2600;
// The first limit applies to each wait for a registry change. The second limit caps how long,
// after the driver install, the device file may take to open.
constexpr std::uint32_t kRegistryWaitMs = 2000;
constexpr auto kInterfaceWait = std::chrono::seconds(2);

// Encodes one string as REG_MULTI_SZ bytes, each UTF-16 unit low byte first. For example,
// u"tap0901" (7 units) gives 14 bytes plus 4 zero bytes, 18 in all, matching the reserve of (7 +
// 2) * 2.
std::vector<std::uint8_t> multi_sz_bytes(std::u16string_view single) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve((single.size() + 2) * 2);
  for (const char16_t unit : single) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), 4, 0);  // end of the string, end of the list
  return bytes;
}

// Waits until the installer has written the LUID values into the driver key.
std::expected<std::uint64_t, IoError> wait_for_luid_values(const platform::RegKey& key) {
  // Any failure to read the values counts as not yet written. Each round arms a change
  // notification, reads again, then waits. A change that still leaves the values unreadable starts
  // a fresh round with a fresh wait, so only a silent timeout ends the loop.
  for (;;) {
    if (auto luid = detail_ns::read_luid_values(key)) {
      return *luid;
    }
    // Each round makes a new event, because each call arms the notification only once.
    auto event = platform::CreateEventW(false, false);
    if (!event) {
      return std::unexpected(event.error());
    }
    auto armed = platform::RegNotifyChangeKeyValue(key, true, platform::REG_NOTIFY_CHANGE_NAME, *event, true);
    if (!armed) {
      return std::unexpected(armed.error());
    }
    // A write between the read above and the arming would signal nothing.
    if (auto luid = detail_ns::read_luid_values(key)) {
      return *luid;
    }
    auto waited = platform::WaitForSingleObject(*event, kRegistryWaitMs);
    if (!waited) {
      return std::unexpected(waited.error());
    }
    // Any wait result other than a signalled event, timeout included, is reported as TimedOut.
    if (*waited != platform::WAIT_OBJECT_0) {
      return std::unexpected(own_error(ErrorKind::TimedOut, "Registry timed out"));
    }
  }
}

// Selects the compatible driver with the highest version, installs it on the
// new device and waits for the device's LUID.
std::expected<std::uint64_t, IoError> install_tap_driver_on_device(const platform::DevInfoSet& set,
                                                                   const platform::SpDevinfoData& device,
                                                                   std::string_view component_id) {
  // Zero means no driver is selected yet, so a driver whose version is 0 can never be chosen.
  std::uint64_t best_version = 0;
  for (std::uint32_t index = 0;; ++index) {
    auto driver = platform::SetupDiEnumDriverInfoW(set, device, platform::SPDIT_COMPATDRIVER, index);
    if (!driver) {
      // ERROR_NO_MORE_ITEMS ends the enumeration, while any other error only skips that index.
      if (driver.error().raw_os_error() == platform::ERROR_NO_MORE_ITEMS) {
        break;
      }
      continue;
    }
    // Only a driver newer than the current selection has its details read. With matching versions
    // 3, 5 and 4 in that order, 3 is selected, then 5, and 4 is skipped.
    if (driver->driver_version <= best_version) {
      continue;
    }
    auto details = platform::SetupDiGetDriverInfoDetailW(set, device, *driver, kDriverDetailBufferBytes);
    if (!details) {
      continue;
    }
    const std::u16string_view ids(details->hardware_id.data(), details->hardware_id.size());
    // Only the first hardware id, the text before the first nul, is compared.
    auto hardware_id = detail_ns::decode_utf16(detail_ns::until_nul(ids));
    // A decode failure aborts the whole search instead of skipping that driver.
    if (!hardware_id) {
      return std::unexpected(hardware_id.error());
    }
    // best_version advances only when selecting the driver succeeds, so a failed selection keeps
    // the previous choice.
    if (detail_ns::component_id_matches(*hardware_id, component_id) &&
        platform::SetupDiSetSelectedDriverW(set, device, *driver)) {
      best_version = driver->driver_version;
    }
  }
  if (best_version == 0) {
    return std::unexpected(own_error(ErrorKind::NotFound, "No driver found"));
  }

  // Registering and installing must succeed. Failures of the co-installer and interface steps are
  // ignored. The LUID wait comes last, because the installer writes the values during the install.
  auto install = [&]() -> std::expected<std::uint64_t, IoError> {
    if (auto r = platform::SetupDiCallClassInstaller(platform::DIF_REGISTERDEVICE, set, device); !r) {
      return std::unexpected(win32_error(r.error()));
    }
    (void)platform::SetupDiCallClassInstaller(platform::DIF_REGISTER_COINSTALLERS, set, device);
    (void)platform::SetupDiCallClassInstaller(platform::DIF_INSTALLINTERFACES, set, device);
    if (auto r = platform::SetupDiCallClassInstaller(platform::DIF_INSTALLDEVICE, set, device); !r) {
      return std::unexpected(win32_error(r.error()));
    }
    auto key = detail_ns::open_driver_key(set, device);
    if (!key) {
      return std::unexpected(key.error());
    }
    return wait_for_luid_values(*key);
  };
  auto luid = install();
  // On any failure after selection, including a LUID timeout, the new device is removed so it does
  // not stay registered.
  if (!luid) {
    (void)platform::SetupDiCallClassInstaller(platform::DIF_REMOVE, set, device);
  }
  return luid;
}

}  // namespace

std::expected<platform::Guid, IoError> luid_to_guid(std::uint64_t luid) {
  auto guid = platform::ConvertInterfaceLuidToGuid(platform::NetLuid{luid});
  if (!guid) {
    return std::unexpected(win32_error(guid.error()));
  }
  return *guid;
}

std::expected<std::string, IoError> guid_to_string(const platform::Guid& guid) {
  // StringFromGUID2 returns the count including the nul, or 0 when the buffer is too small. That 0
  // is reported as ERROR_INSUFFICIENT_BUFFER, and until_nul drops the terminator.
  std::array<char16_t, kGuidBufferUnits> buffer{};
  const int written = platform::StringFromGUID2(guid, buffer);
  if (written == 0) {
    return std::unexpected(IoError::from_os(platform::ERROR_INSUFFICIENT_BUFFER));
  }
  return detail_ns::decode_utf16(
      detail_ns::until_nul(std::u16string_view(buffer.data(), static_cast<std::size_t>(written))));
}

std::expected<platform::FileHandle, IoError> open_device_file(std::uint64_t luid) {
  auto text = detail_ns::interface_guid_text(luid);
  if (!text) {
    return std::unexpected(text.error());
  }
  // The path is the prefix, then the braced GUID text, then ".tap".
  std::u16string path(kDeviceFilePrefix);
  path += platform::utf8_to_utf16(*text);
  path += kDeviceFileSuffix;
  // Opens only an existing device, shared for reading and writing, with overlapped I/O as
  // TapAdapter::handle requires.
  auto file = platform::CreateFileW(path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                    platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
                                    platform::FILE_ATTRIBUTE_SYSTEM | platform::FILE_FLAG_OVERLAPPED);
  if (!file) {
    return std::unexpected(win32_error(file.error()));
  }
  return std::move(*file);
}

std::expected<TapAdapter, IoError> open_adapter(std::string_view component_id, std::string_view alias) {
  auto alias_luid = platform::ConvertInterfaceAliasToLuid(platform::utf8_to_utf16(alias));
  if (!alias_luid) {
    return std::unexpected(IoError::from_kind(ErrorKind::NotFound));
  }
  auto set = detail_ns::open_device_set();
  if (!set) {
    return std::unexpected(set.error());
  }
  // Accepts only a device whose hardware id matches component_id and whose driver-key LUID equals
  // the alias's LUID. Devices whose id or LUID cannot be read are skipped.
  const bool found = detail_ns::visit_devices(*set, [&](const platform::SpDevinfoData& device) {
    auto hardware_id = detail_ns::get_hardware_id(*set, device);
    if (!hardware_id || !detail_ns::component_id_matches(*hardware_id, component_id)) {
      return false;
    }
    auto luid = detail_ns::get_device_luid(*set, device);
    return luid && *luid == alias_luid->value;
  });
  (void)platform::SetupDiDestroyDeviceInfoList(*set);
  if (!found) {
    return std::unexpected(own_error(ErrorKind::NotFound, "Device not found"));
  }
  auto handle = open_device_file(alias_luid->value);
  if (!handle) {
    return std::unexpected(handle.error());
  }
  return TapAdapter{std::string(component_id), alias_luid->value, std::move(*handle)};
}

std::expected<TapAdapter, IoError> create_adapter(std::string_view component_id) {
  auto set = platform::SetupDiCreateDeviceInfoList(&platform::GUID_DEVCLASS_NET);
  if (!set) {
    return std::unexpected(win32_error(set.error()));
  }
  auto class_name = platform::SetupDiClassNameFromGuidW(platform::GUID_DEVCLASS_NET, kClassNameBufferUnits);
  if (!class_name) {
    return std::unexpected(win32_error(class_name.error()));
  }
  // The class name is decoded only to check it. The UTF-16 original is what is passed on.
  if (auto decoded = detail_ns::decode_utf16(*class_name); !decoded) {
    return std::unexpected(decoded.error());
  }
  // DICD_GENERATE_ID has setup generate the instance id from the class name.
  auto device = platform::SetupDiCreateDeviceInfoW(*set, *class_name, platform::GUID_DEVCLASS_NET, u"",
                                                   platform::DICD_GENERATE_ID);
  if (!device) {
    return std::unexpected(win32_error(device.error()));
  }
  if (auto r = platform::SetupDiSetSelectedDevice(*set, *device); !r) {
    return std::unexpected(win32_error(r.error()));
  }
  // The hardware id must be set before building the compatible driver list, and that list must
  // exist before install_tap_driver_on_device enumerates it.
  const auto hardware_ids = multi_sz_bytes(platform::utf8_to_utf16(component_id));
  if (auto r = platform::SetupDiSetDeviceRegistryPropertyW(*set, *device, platform::SPDRP_HARDWAREID, hardware_ids);
      !r) {
    return std::unexpected(win32_error(r.error()));
  }
  if (auto r = platform::SetupDiBuildDriverInfoList(*set, *device, platform::SPDIT_COMPATDRIVER); !r) {
    return std::unexpected(win32_error(r.error()));
  }
  // The driver list and device set are freed whatever the install returned, before the result is
  // checked.
  auto luid = install_tap_driver_on_device(*set, *device, component_id);
  (void)platform::SetupDiDestroyDriverInfoList(*set, *device, platform::SPDIT_COMPATDRIVER);
  (void)platform::SetupDiDestroyDeviceInfoList(*set);
  if (!luid) {
    return std::unexpected(luid.error());
  }

  // The 2-second limit counts from the end of the install. Every open error is retried, with a
  // yield to other threads between attempts.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - start > kInterfaceWait) {
      return std::unexpected(own_error(ErrorKind::TimedOut, "Interface timed out"));
    }
    if (auto handle = open_device_file(*luid)) {
      return TapAdapter{std::string(component_id), *luid, std::move(*handle)};
    }
    platform::SwitchToThread();
  }
}

IoResult rename_adapter(const TapAdapter& adapter, std::string_view new_alias) {
  // netsh names the interface by its current alias, so the alias is read from the LUID first.
  auto current = platform::ConvertInterfaceLuidToAlias(platform::NetLuid{adapter.luid}, kAliasBufferUnits);
  if (!current) {
    return std::unexpected(win32_error(current.error()));
  }
  auto current_alias = detail_ns::decode_utf16(*current);
  if (!current_alias) {
    return std::unexpected(current_alias.error());
  }
  platform::Command netsh;
  netsh.program = "netsh";
  // "name=" and "newname=" are passed as separate arguments from their values.
  netsh.args = {"int", "set", "int", "name=", *current_alias, "newname=", std::string(new_alias)};
  netsh.stdin_mode = platform::Stdio::Inherit;
  // Output is discarded, so the exit code is the only sign of failure, and any nonzero code
  // becomes an Other error.
  netsh.stdout_mode = platform::Stdio::Null;
  netsh.stderr_mode = platform::Stdio::Null;
  auto output = platform::run_process(netsh);
  if (!output) {
    return std::unexpected(output.error());
  }
  if (output->exit_code != 0) {
    return std::unexpected(own_error(ErrorKind::Other, "Failed to execute netsh"));
  }
  return {};
}

IoResult delete_adapter(const TapAdapter& adapter) {
  auto set = detail_ns::open_device_set();
  if (!set) {
    return std::unexpected(set.error());
  }
  std::optional<IoResult> removed;
  // Matching follows open_adapter, using the adapter's stored component id and LUID. The matching
  // device gets DIF_REMOVE, and the outcome is kept in removed.
  detail_ns::visit_devices(*set, [&](const platform::SpDevinfoData& device) {
    auto hardware_id = detail_ns::get_hardware_id(*set, device);
    if (!hardware_id || !detail_ns::component_id_matches(*hardware_id, adapter.component_id)) {
      return false;
    }
    auto luid = detail_ns::get_device_luid(*set, device);
    if (!luid || *luid != adapter.luid) {
      return false;
    }
    if (auto r = platform::SetupDiCallClassInstaller(platform::DIF_REMOVE, *set, device); !r) {
      removed = std::unexpected(win32_error(r.error()));
    } else {
      removed = IoResult{};
    }
    // The callback returns true once removal has been tried, whether or not it succeeded.
    return true;
  });
  (void)platform::SetupDiDestroyDeviceInfoList(*set);
  // An unset removed means no present device matched.
  if (!removed) {
    return std::unexpected(own_error(ErrorKind::NotFound, "Device not found"));
  }
  return *removed;
}

std::expected<MacAddress, IoError> get_tap_mac(const platform::FileHandle& handle) {
  MacAddress mac;
  // Sends no input; the driver writes the six address bytes straight into mac.
  auto r = platform::DeviceIoControl(handle, TAP_WIN_IOCTL_GET_MAC, {}, mac.bytes);
  if (!r) {
    return std::unexpected(win32_error(r.error()));
  }
  return mac;
}

std::expected<std::uint32_t, IoError> tap_ioctl_u32(const platform::FileHandle& handle, std::uint32_t code,
                                                    std::uint32_t input) {
  std::array<std::uint8_t, 4> in{};
  std::array<std::uint8_t, 4> out{};
  // Input and output are copied in native byte order. memcpy avoids reading the byte arrays
  // through an integer pointer.
  std::memcpy(in.data(), &input, 4);
  auto r = platform::DeviceIoControl(handle, code, in, out);
  if (!r) {
    return std::unexpected(win32_error(r.error()));
  }
  std::uint32_t output = 0;
  std::memcpy(&output, out.data(), 4);
  return output;
}

}  // namespace tap_windows
