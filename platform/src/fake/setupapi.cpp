/*
 * Emulates the device-installation calls over the machine's devices and driver store, plus hooks
 * that seed devices and drivers. A device set lists device ids, and each SpDevinfoData carries its
 * device id in its reserved field; element() accepts it only if the id is in the set. Devices
 * created in a set are unregistered and owned by it until DIF_REGISTERDEVICE, and closing the set
 * discards any still owned. An install follows the usual order: create the device info, set the
 * hardware ID, build and pick a driver, register, then install. DIF_INSTALLDEVICE then creates the
 * driver key, an interface and the LUID values.
 */
#include <algorithm>

#include <fmt/format.h>

#include "platform/setupapi.hpp"
#include "platform/win32_error_codes.hpp"
#include "state.hpp"

namespace platform {
namespace fake {
namespace {

// Stores each unit low byte first, which is the registry's little-endian UTF-16 layout.
std::vector<std::uint8_t> to_bytes(const std::vector<char16_t>& units) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

std::vector<char16_t> to_units(const std::vector<std::uint8_t>& bytes) {
  // An odd trailing byte is dropped, since units holds only whole pairs.
  std::vector<char16_t> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return units;
}

// Stops at the first empty string, so the double null ends the list. An unterminated last string
// is kept. Example: "a\0b\0\0" gives {"a", "b"}, while a leading 0 gives an empty list.
std::vector<std::u16string> split_multi_sz(const std::vector<char16_t>& units) {
  std::vector<std::u16string> out;
  std::u16string current;
  for (const char16_t u : units) {
    if (u == 0) {
      if (current.empty()) break;
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(u);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Case-insensitive for ASCII letters only, matching how hardware ids are compared here.
bool same_id(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Numbers class subkeys with a counter padded to four digits; counter 7 gives the class key
// followed by "0007".
std::string new_driver_key() { return fmt::format("{}{:04}", kClassKey, machine().next_class_subkey++); }

void write_luid_values_locked(const std::string& driver_key, std::uint32_t if_type, std::uint64_t index,
                              std::uint32_t index_type) {
  std::vector<std::uint8_t> type_bytes(4);
  for (std::size_t i = 0; i < 4; ++i) type_bytes[i] = static_cast<std::uint8_t>(if_type >> (8 * i));
  // The index is written little-endian in 8 bytes for REG_QWORD and 4 bytes otherwise, so
  // REG_DWORD keeps only the low 32 bits.
  std::vector<std::uint8_t> index_bytes(index_type == REG_QWORD ? 8 : 4);
  for (std::size_t i = 0; i < index_bytes.size(); ++i) index_bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
  const auto folded = fold(driver_key);
  auto& key = machine().keys[folded];
  key.values["*iftype"] = StoredValue{"*IfType", REG_DWORD, std::move(type_bytes)};
  // Each value notifies separately. Because notifications are one-shot, a watcher armed on the key
  // fires on the type write and must re-arm to see the index.
  notify_change(folded);
  key.values["netluidindex"] = StoredValue{"NetLuidIndex", index_type, std::move(index_bytes)};
  notify_change(folded);
}

struct PlannedLuid {
  std::string driver_key;
  std::uint64_t index = 0;
  std::uint32_t index_type = REG_DWORD;
};
// Holds the LUID values an install left unwritten. install_device sets or clears it, and
// complete_luid_values writes it and clears it.
std::optional<PlannedLuid>& planned() {
  static std::optional<PlannedLuid> p;
  return p;
}

// Makes the device present with a fresh driver key. It takes the next LUID index for an interface
// named "Ethernet N" of type 6 and stores that interface's GUID text as NetCfgInstanceId. The
// interface LUID always uses the allocated index, even when the install behaviour overrides the
// index written to the registry.
bool install_device(Device& device) {
  auto& m = machine();
  device.present = true;
  device.driver_key = new_driver_key();
  create_key_locked(device.driver_key);
  const std::uint32_t index = m.next_luid_index++;
  auto& iface = add_interface_locked(widen(fmt::format("Ethernet {}", m.next_ethernet++)),
                                     NetLuid::from_parts(index, 6), device.id);
  const auto guid = guid_text(iface.guid);
  machine().keys[fold(device.driver_key)].values["netcfginstanceid"] =
      StoredValue{"NetCfgInstanceId", REG_SZ, to_bytes(std::vector<char16_t>(guid.begin(), guid.end()))};
  // Copies the scripted count of failing device-file opens, which CreateFileW consumes.
  device.failed_opens_left = m.install.device_file_failed_opens;
  m.last_installed = device.id;
  PlannedLuid plan{device.driver_key, m.install.net_luid_index.value_or(index), m.install.net_luid_index_type};
  // With write_luid_values false, the values wait in planned() until complete_luid_values. This
  // leaves a window in which the driver key lacks them.
  if (m.install.write_luid_values) {
    write_luid_values_locked(plan.driver_key, 6, plan.index, plan.index_type);
    planned().reset();
  } else {
    planned() = plan;
  }
  return true;
}

void remove_device(int id) {
  auto& m = machine();
  auto* device = find_device(id);
  if (device == nullptr) return;
  // The LUIDs are gathered first because removing an interface erases from the list being scanned.
  std::vector<NetLuid> gone;
  for (const auto& iface : m.interfaces) {
    if (iface.device_id == id) gone.push_back(iface.luid);
  }
  for (const NetLuid luid : gone) remove_interface_locked(luid);
  if (!device->driver_key.empty()) {
    const auto folded = fold(device->driver_key);
    // Removes the driver key with its subkeys and notifies watchers of the key, like delete_key.
    std::erase_if(m.keys,
                  [&](const auto& entry) { return entry.first == folded || entry.first.starts_with(folded + "\\"); });
    notify_change(folded);
  }
  std::erase_if(m.devices, [&](const Device& d) { return d.id == id; });
}

}  // namespace

std::vector<char16_t> multi_sz(const std::vector<std::u16string>& strings) {
  std::vector<char16_t> out;
  for (const auto& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

std::size_t add_driver(DriverPackage package) {
  std::lock_guard lock(mutex());
  machine().drivers.push_back(std::move(package));
  // The store index returned here is what SetupDiEnumDriverInfoW puts in the driver's reserved
  // field.
  return machine().drivers.size() - 1;
}

void set_install_behaviour(InstallBehaviour behaviour) {
  std::lock_guard lock(mutex());
  machine().install = behaviour;
}

void complete_luid_values() {
  std::lock_guard lock(mutex());
  if (planned()) {
    write_luid_values_locked(planned()->driver_key, 6, planned()->index, planned()->index_type);
    planned().reset();
  }
}

AdapterRecord add_installed_device(const std::vector<char16_t>& hardware_ids, std::u16string alias,
                                   std::uint32_t net_luid_index, std::uint16_t if_type) {
  std::lock_guard lock(mutex());
  auto& m = machine();
  Device device;
  device.id = m.next_device_id++;
  device.registered = true;
  device.present = true;
  // The hardware ids are stored as the device's raw little-endian registry property.
  device.hardware_id_property = to_bytes(hardware_ids);
  device.driver_key = new_driver_key();
  create_key_locked(device.driver_key);
  // Raises the next LUID index past this one, so later installs do not reuse it; index 3 with the
  // counter at 1 moves it to 4.
  m.next_luid_index = std::max(m.next_luid_index, net_luid_index + 1);
  const auto luid = NetLuid::from_parts(net_luid_index, if_type);
  auto& iface = add_interface_locked(std::move(alias), luid, device.id);
  // Writes the LUID values at once as REG_DWORD, ignoring the install behaviour.
  write_luid_values_locked(device.driver_key, if_type, net_luid_index, REG_DWORD);
  AdapterRecord record{device.id, luid, iface.guid, device.driver_key};
  m.devices.push_back(std::move(device));
  return record;
}

AdapterRecord add_plain_interface(std::u16string alias, std::uint32_t net_luid_index, std::uint16_t if_type) {
  std::lock_guard lock(mutex());
  auto& m = machine();
  m.next_luid_index = std::max(m.next_luid_index, net_luid_index + 1);
  const auto luid = NetLuid::from_parts(net_luid_index, if_type);
  auto& iface = add_interface_locked(std::move(alias), luid, std::nullopt);
  // Device id 0 and an empty driver key mark an interface with no device behind it.
  return AdapterRecord{0, luid, iface.guid, {}};
}

std::vector<DeviceInfo> devices() {
  std::lock_guard lock(mutex());
  std::vector<DeviceInfo> out;
  for (const auto& d : machine().devices) {
    out.push_back(
        DeviceInfo{d.id, d.registered, d.present, to_units(d.hardware_id_property), d.selected_driver, d.driver_key});
  }
  return out;
}

std::size_t open_device_sets() {
  std::lock_guard lock(mutex());
  return machine().open_sets;
}

}  // namespace fake

namespace detail {
void close_state(DevInfoSetState* state) noexcept {
  std::lock_guard lock(fake::mutex());
  auto& m = fake::machine();
  m.calls.emplace_back("SetupDiDestroyDeviceInfoList");
  // Devices still owned by this set are discarded; DIF_REGISTERDEVICE clears the owner, so
  // registered devices outlive the set.
  std::erase_if(m.devices, [&](const fake::Device& d) { return !d.registered && d.owner == state; });
  --m.open_sets;
  delete state;
}
}  // namespace detail

namespace {

using fake::enter;
using fake::machine;

fake::Device* element(const DevInfoSet& set, const SpDevinfoData& device) {
  if (!set) return nullptr;
  const auto& ids = set.get()->device_ids;
  // The reserved field carries the device id. A device outside this set, or one already removed,
  // yields null, which callers report as ERROR_NO_SUCH_DEVINST.
  const int id = static_cast<int>(device.reserved);
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) return nullptr;
  return fake::find_device(id);
}

DevInfoSet new_set(std::vector<int> ids) {
  // Every new set counts as open until its state is closed, including the empty sets returned for
  // other classes.
  ++machine().open_sets;
  return DevInfoSet(new detail::DevInfoSetState{std::move(ids), {}});
}

}  // namespace

std::expected<DevInfoSet, IoError> SetupDiGetClassDevsW(const Guid* class_guid, std::u16string_view,
                                                        std::uint32_t flags) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiGetClassDevsW")) return std::unexpected(IoError::from_os(*code));
  // A class other than the network class gives an empty set rather than an error; a null class
  // pointer lists every device.
  if (class_guid != nullptr && *class_guid != GUID_DEVCLASS_NET) return new_set({});
  std::vector<int> ids;
  for (const auto& d : machine().devices) {
    // Only registered devices are listed. Without DIGCF_PRESENT, registered devices that are not
    // present are included too.
    if (d.registered && (d.present || (flags & DIGCF_PRESENT) == 0)) ids.push_back(d.id);
  }
  return new_set(std::move(ids));
}

std::expected<DevInfoSet, IoError> SetupDiCreateDeviceInfoList(const Guid*) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiCreateDeviceInfoList")) return std::unexpected(IoError::from_os(*code));
  return new_set({});
}

std::expected<void, IoError> SetupDiDestroyDeviceInfoList(DevInfoSet& set) {
  // Resetting the handle runs close_state, which does the logging; this call itself is neither
  // logged nor failable.
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  set.reset();
  return {};
}

std::expected<SpDevinfoData, IoError> SetupDiEnumDeviceInfo(const DevInfoSet& set, std::uint32_t index) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiEnumDeviceInfo")) return std::unexpected(IoError::from_os(*code));
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  const auto& ids = set.get()->device_ids;
  // Indexes past the end give ERROR_NO_MORE_ITEMS, which ends an enumeration loop.
  if (index >= ids.size()) return std::unexpected(IoError::from_os(ERROR_NO_MORE_ITEMS));
  const auto id = ids[index];
  // The device id goes into both numeric fields, and the reserved one is what element() reads
  // back.
  return SpDevinfoData{GUID_DEVCLASS_NET, static_cast<std::uint32_t>(id), static_cast<std::uintptr_t>(id)};
}

std::expected<std::uint32_t, IoError> SetupDiGetDeviceRegistryPropertyW(const DevInfoSet& set,
                                                                        const SpDevinfoData& device,
                                                                        std::uint32_t property, std::uint32_t* reg_type,
                                                                        std::span<std::uint8_t> buffer,
                                                                        std::uint32_t* required_size) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiGetDeviceRegistryPropertyW")) return std::unexpected(IoError::from_os(*code));
  auto* d = element(set, device);
  if (d == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  // Only the hardware ID property exists, and a device with no stored ids gives
  // ERROR_INVALID_DATA.
  if (property != SPDRP_HARDWAREID || d->hardware_id_property.empty())
    return std::unexpected(IoError::from_os(ERROR_INVALID_DATA));
  const auto size = static_cast<std::uint32_t>(d->hardware_id_property.size());
  // The size and type are reported before the buffer check, so a call with an empty buffer fails
  // with ERROR_INSUFFICIENT_BUFFER but still tells the caller how many bytes to allocate.
  if (required_size != nullptr) *required_size = size;
  if (reg_type != nullptr) *reg_type = REG_MULTI_SZ;
  if (buffer.size() < size) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
  std::copy(d->hardware_id_property.begin(), d->hardware_id_property.end(), buffer.begin());
  return size;
}

std::expected<void, IoError> SetupDiSetDeviceRegistryPropertyW(const DevInfoSet& set, const SpDevinfoData& device,
                                                               std::uint32_t property,
                                                               std::span<const std::uint8_t> data) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiSetDeviceRegistryPropertyW")) return std::unexpected(IoError::from_os(*code));
  auto* d = element(set, device);
  if (d == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  if (property != SPDRP_HARDWAREID) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  // The bytes are stored as given, without checking that they form a multi-string.
  d->hardware_id_property.assign(data.begin(), data.end());
  return {};
}

std::expected<RegKey, IoError> SetupDiOpenDevRegKey(const DevInfoSet& set, const SpDevinfoData& device,
                                                    std::uint32_t scope, std::uint32_t, std::uint32_t key_type,
                                                    std::uint32_t sam) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiOpenDevRegKey")) return std::unexpected(IoError::from_os(*code));
  auto* d = element(set, device);
  if (d == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  // Only the global driver key can be opened. A device not yet installed has no driver key and
  // gives ERROR_KEY_DOES_NOT_EXIST.
  if (scope != DICS_FLAG_GLOBAL || key_type != DIREG_DRV)
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  if (d->driver_key.empty()) return std::unexpected(IoError::from_os(ERROR_KEY_DOES_NOT_EXIST));
  // The key's existence is not checked here; if it is gone, later value calls report
  // ERROR_KEY_DELETED.
  return RegKey(new detail::RegKeyState{fake::fold(d->driver_key), sam});
}

std::expected<std::u16string, IoError> SetupDiClassNameFromGuidW(const Guid& class_guid, std::size_t buffer_units) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiClassNameFromGuidW")) return std::unexpected(IoError::from_os(*code));
  if (class_guid != GUID_DEVCLASS_NET) return std::unexpected(IoError::from_os(ERROR_INVALID_CLASS));
  // Four units hold "Net" plus its terminating null.
  if (buffer_units < 4) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
  return std::u16string(u"Net");
}

std::expected<SpDevinfoData, IoError> SetupDiCreateDeviceInfoW(const DevInfoSet& set, std::u16string_view device_name,
                                                               const Guid& class_guid, std::u16string_view,
                                                               std::uint32_t flags) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiCreateDeviceInfoW")) return std::unexpected(IoError::from_os(*code));
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  // Only network-class devices with a name and a generated id are accepted.
  if (class_guid != GUID_DEVCLASS_NET || device_name.empty() || (flags & DICD_GENERATE_ID) == 0) {
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  }
  fake::Device device;
  device.id = machine().next_device_id++;
  // The new device is unregistered and owned by this set, so closing the set discards it unless
  // DIF_REGISTERDEVICE runs first.
  device.owner = set.get();
  set.get()->device_ids.push_back(device.id);
  machine().devices.push_back(device);
  return SpDevinfoData{GUID_DEVCLASS_NET, static_cast<std::uint32_t>(device.id),
                       static_cast<std::uintptr_t>(device.id)};
}

std::expected<void, IoError> SetupDiSetSelectedDevice(const DevInfoSet& set, const SpDevinfoData& device) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiSetSelectedDevice")) return std::unexpected(IoError::from_os(*code));
  if (element(set, device) == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  return {};
}

std::expected<void, IoError> SetupDiBuildDriverInfoList(const DevInfoSet& set, const SpDevinfoData& device,
                                                        std::uint32_t driver_type) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiBuildDriverInfoList")) return std::unexpected(IoError::from_os(*code));
  auto* d = element(set, device);
  if (d == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  // Only the compatible-driver list is supported.
  if (driver_type != SPDIT_COMPATDRIVER) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  const auto device_ids = fake::split_multi_sz(fake::to_units(d->hardware_id_property));
  std::vector<std::size_t> list;
  for (std::size_t i = 0; i < machine().drivers.size(); ++i) {
    const auto driver_ids = fake::split_multi_sz(machine().drivers[i].hardware_ids);
    // A driver is compatible when any of the device's hardware ids equals any of the driver's ids,
    // ignoring ASCII case; "ROOT\X" matches "root\x".
    const bool compatible = std::any_of(device_ids.begin(), device_ids.end(), [&](const auto& a) {
      return std::any_of(driver_ids.begin(), driver_ids.end(), [&](const auto& b) { return fake::same_id(a, b); });
    });
    if (compatible) list.push_back(i);
  }
  // A rebuild replaces the device's earlier list within this set.
  set.get()->driver_lists[d->id] = std::move(list);
  return {};
}

std::expected<SpDrvinfoData, IoError> SetupDiEnumDriverInfoW(const DevInfoSet& set, const SpDevinfoData& device,
                                                             std::uint32_t driver_type, std::uint32_t index) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiEnumDriverInfoW")) return std::unexpected(IoError::from_os(*code));
  auto* d = element(set, device);
  if (d == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  auto it = set.get()->driver_lists.find(d->id);
  // Without a built list every index gives ERROR_NO_MORE_ITEMS.
  if (it == set.get()->driver_lists.end() || index >= it->second.size())
    return std::unexpected(IoError::from_os(ERROR_NO_MORE_ITEMS));
  const auto store_index = it->second[index];
  const auto& package = machine().drivers[store_index];
  SpDrvinfoData data;
  data.driver_type = driver_type;
  // reserved holds the driver-store index, which the detail and select calls use directly.
  data.reserved = store_index;
  data.description = package.description;
  data.mfg_name = u"TAP-Windows Provider V9";
  data.provider_name = u"TAP-Windows Provider V9";
  data.driver_version = package.version;
  return data;
}

std::expected<SpDrvinfoDetailData, IoError> SetupDiGetDriverInfoDetailW(const DevInfoSet& set,
                                                                        const SpDevinfoData& device,
                                                                        const SpDrvinfoData& driver,
                                                                        std::size_t buffer_size) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiGetDriverInfoDetailW")) return std::unexpected(IoError::from_os(*code));
  if (element(set, device) == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  // reserved is checked against the whole store, not against the list built for this device.
  if (driver.reserved >= machine().drivers.size()) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  const auto& package = machine().drivers[driver.reserved];
  if (package.detail_fails) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  // The required size is the fixed part plus two bytes per hardware-id unit; a 9-unit multi-string
  // needs the fixed size plus 18.
  if (kDrvinfoDetailFixedSize + 2 * package.hardware_ids.size() > buffer_size) {
    return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
  }
  SpDrvinfoDetailData detail;
  detail.section_name = u"tap0901.ndi";
  detail.inf_file_name = u"C:\\Windows\\INF\\oem7.inf";
  detail.drv_description = package.description;
  detail.hardware_id = package.hardware_ids;
  return detail;
}

std::expected<void, IoError> SetupDiSetSelectedDriverW(const DevInfoSet& set, const SpDevinfoData& device,
                                                       const SpDrvinfoData& driver) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiSetSelectedDriverW")) return std::unexpected(IoError::from_os(*code));
  auto* d = element(set, device);
  if (d == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  if (driver.reserved >= machine().drivers.size()) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  if (machine().drivers[driver.reserved].select_fails)
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  // The selection is the store index; it survives SetupDiDestroyDriverInfoList, and
  // DIF_INSTALLDEVICE requires it.
  d->selected_driver = driver.reserved;
  return {};
}

std::expected<void, IoError> SetupDiDestroyDriverInfoList(const DevInfoSet& set, const SpDevinfoData& device,
                                                          std::uint32_t) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("SetupDiDestroyDriverInfoList")) return std::unexpected(IoError::from_os(*code));
  auto* d = element(set, device);
  if (d == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  // Only the built list for this device is dropped; any selected driver is kept.
  set.get()->driver_lists.erase(d->id);
  return {};
}

std::expected<void, IoError> SetupDiCallClassInstaller(std::uint32_t install_function, const DevInfoSet& set,
                                                       const SpDevinfoData& device) {
  std::lock_guard lock(fake::mutex());
  // The logged name carries the function code in upper-case hex, so fail() can target a single
  // installer step.
  if (auto code = enter(fmt::format("SetupDiCallClassInstaller/0x{:X}", install_function))) {
    return std::unexpected(IoError::from_os(*code));
  }
  auto* d = element(set, device);
  if (d == nullptr) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  switch (install_function) {
    case DIF_REGISTERDEVICE:
      d->registered = true;
      // Clearing the owner keeps the device when its set is closed, and makes it visible to
      // SetupDiGetClassDevsW.
      d->owner = nullptr;
      return {};
    case DIF_REGISTER_COINSTALLERS:
    case DIF_INSTALLINTERFACES: return {};
    case DIF_INSTALLDEVICE:
      // Installing needs a registered device with a selected driver, in that order of checks.
      if (!d->registered) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
      if (!d->selected_driver) return std::unexpected(IoError::from_os(ERROR_NO_DRIVER_SELECTED));
      fake::install_device(*d);
      return {};
    // The id stays in the set's list, but later calls on it get ERROR_NO_SUCH_DEVINST, since
    // find_device no longer finds it.
    case DIF_REMOVE: fake::remove_device(d->id); return {};
    default: return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace platform
