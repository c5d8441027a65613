// SetupAPI over the host device tree (devices.hpp) and driver store.

#include "platform/setupapi.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "devices.hpp"
#include "driver_store.hpp"
#include "platform/io_error.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "registry_store.hpp"

namespace platform {

namespace {
// Keeps the bit pattern of an unsigned 32-bit code while storing it as std::int32_t, so the codes
// below with the high bit set fit the signed constants.
constexpr auto code(std::uint32_t c) { return static_cast<std::int32_t>(c); }
constexpr std::int32_t kErrorInvalidFlags = 1004;
const std::int32_t kErrorClassMismatch = code(0xE0000201u);
const std::int32_t kErrorInvalidDevinstName = code(0xE0000205u);
const std::int32_t kErrorInvalidClass = code(0xE0000206u);
const std::int32_t kErrorDevinstAlreadyExists = code(0xE0000207u);
const std::int32_t kErrorDevinfoNotRegistered = code(0xE0000208u);
const std::int32_t kErrorInvalidRegProperty = code(0xE0000209u);

// One driver found by SetupDiBuildDriverInfoList. info.reserved is its 1-based position in the
// element's list. The package copy plus `model`, an index into package.models, pick the model that
// DIF_INSTALLDEVICE installs.
struct DriverEntry {
  SpDrvinfoData info;
  host::drivers::StoredPackage package;
  std::size_t model = 0;
};

// One device in a set. A registered element names its device by instance_id. While instance_id is
// empty, the element only carries base_name and the hardware_id bytes given through
// SetupDiSetDeviceRegistryPropertyW, which DIF_REGISTERDEVICE passes to register_device.
// driver_type records which kind of list `drivers` holds, and selected_driver indexes into it.
struct Element {
  Guid class_guid;
  std::string base_name;                  // for the generated instance id
  std::string instance_id;                // empty until registered
  std::vector<std::uint8_t> hardware_id;  // until registered
  std::uint32_t driver_type = 0;
  std::vector<DriverEntry> drivers;
  std::optional<std::size_t> selected_driver;
};

// ASCII letters only; every other byte, including UTF-8 sequences, passes unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Builds REG_MULTI_SZ form, with each string null-terminated and one more null ending the list:
// {"a","b"} gives a\0b\0\0, and an empty list gives a single \0.
std::u16string utf16_multi(const std::vector<std::string>& items) {
  std::u16string out;
  for (const auto& s : items) {
    out += to_utf16(s);
    out.push_back(u'\0');
  }
  out.push_back(u'\0');
  return out;
}

std::string registry_path_utf8(const std::string& prefix, const std::string& rest) { return prefix + "\\" + rest; }
}  // namespace

namespace detail {
// The state behind a DevInfoSet handle. The mutex guards elements and both selections for threads
// sharing one handle. An unset class_guid lets the set hold devices of any class.
struct DevInfoSetState {
  std::optional<Guid> class_guid;
  std::vector<Element> elements;
  std::optional<std::size_t> selected;
  std::mutex mutex;
};
void close_state(DevInfoSetState* state) noexcept { delete state; }
}  // namespace detail

namespace {

// The caller's SpDevinfoData carries a 1-based index into elements in `reserved`, so 0 or a value
// past the end is rejected. The returned pointer is valid only until elements grows.
std::expected<Element*, IoError> element(const DevInfoSet& set, const SpDevinfoData& device) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  auto& elems = set.get()->elements;
  if (device.reserved == 0 || device.reserved > elems.size())
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  return &elems[device.reserved - 1];
}

// Both the numeric field and reserved get the 1-based position, so the third element yields 3.
SpDevinfoData data_of(const Element& e, std::size_t index) {
  return SpDevinfoData{e.class_guid, static_cast<std::uint32_t>(index + 1), index + 1};
}

// A pending element answers from its stored bytes. A registered one reads the device tree on each
// call, so a value set later on the device is seen.
std::expected<std::vector<std::uint8_t>, IoError> hardware_id_of(const Element& e) {
  if (e.instance_id.empty()) {
    if (e.hardware_id.empty()) return std::unexpected(IoError::from_os(ERROR_INVALID_DATA));
    return e.hardware_id;
  }
  auto device = host::devices::find(e.instance_id);
  if (!device) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  if (!device->has_hardware_id) return std::unexpected(IoError::from_os(ERROR_INVALID_DATA));
  return device->hardware_id;
}

}  // namespace

// Takes a snapshot of the registered devices. A non-empty enumerator is lowercased and given a
// backslash, so u"PCI" matches ids starting with "pci\\". Devices without a parsable ClassGUID are
// skipped. The class filter applies unless DIGCF_ALLCLASSES is set, and DIGCF_PRESENT keeps only
// present devices. A null class without DIGCF_ALLCLASSES is rejected, since there would be nothing
// to compare against.
std::expected<DevInfoSet, IoError> SetupDiGetClassDevsW(const Guid* class_guid, std::u16string_view enumerator,
                                                        std::uint32_t flags) {
  if (class_guid == nullptr && (flags & DIGCF_ALLCLASSES) == 0)
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  auto enum_text = from_utf16(enumerator);
  if (!enum_text) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  const std::string prefix = enum_text->empty() ? std::string() : lower(*enum_text) + "\\";
  auto* state = new detail::DevInfoSetState();
  DevInfoSet set(state);
  if ((flags & DIGCF_ALLCLASSES) == 0) state->class_guid = *class_guid;
  for (const auto& device : host::devices::registered()) {
    if (!prefix.empty() && !device.instance_id.starts_with(prefix)) continue;
    auto class_value = host::reg::query_value(device.key, "ClassGUID");
    auto device_class = class_value ? guid_from_text(host::reg::sz_text(class_value->data)) : std::nullopt;
    if (!device_class) continue;
    if ((flags & DIGCF_ALLCLASSES) == 0 && *device_class != *class_guid) continue;
    if ((flags & DIGCF_PRESENT) != 0 && !host::devices::present(device)) continue;
    Element e;
    e.class_guid = *device_class;
    e.instance_id = device.instance_id;
    state->elements.push_back(std::move(e));
  }
  return set;
}

// A null class leaves the set open to devices of any class in SetupDiCreateDeviceInfoW.
std::expected<DevInfoSet, IoError> SetupDiCreateDeviceInfoList(const Guid* class_guid) {
  auto* state = new detail::DevInfoSetState();
  if (class_guid != nullptr) state->class_guid = *class_guid;
  return DevInfoSet(state);
}

// Releasing the state makes every SpDevinfoData taken from this set meaningless.
std::expected<void, IoError> SetupDiDestroyDeviceInfoList(DevInfoSet& set) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  set.reset();
  return {};
}

// `index` is 0-based; ERROR_NO_MORE_ITEMS marks the end for the caller's enumeration loop.
std::expected<SpDevinfoData, IoError> SetupDiEnumDeviceInfo(const DevInfoSet& set, std::uint32_t index) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::lock_guard lock(set.get()->mutex);
  if (index >= set.get()->elements.size()) return std::unexpected(IoError::from_os(ERROR_NO_MORE_ITEMS));
  return data_of(set.get()->elements[index], index);
}

// Only SPDRP_HARDWAREID is answered. The type and required size are filled before the buffer
// check, so a call with an empty buffer learns the size and gets ERROR_INSUFFICIENT_BUFFER.
std::expected<std::uint32_t, IoError> SetupDiGetDeviceRegistryPropertyW(const DevInfoSet& set,
                                                                        const SpDevinfoData& device,
                                                                        std::uint32_t property, std::uint32_t* reg_type,
                                                                        std::span<std::uint8_t> buffer,
                                                                        std::uint32_t* required_size) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::lock_guard lock(set.get()->mutex);
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  if (property != SPDRP_HARDWAREID) return std::unexpected(IoError::from_os(ERROR_INVALID_DATA));
  auto data = hardware_id_of(**e);
  if (!data) return std::unexpected(data.error());
  if (reg_type != nullptr) *reg_type = REG_MULTI_SZ;
  if (required_size != nullptr) *required_size = static_cast<std::uint32_t>(data->size());
  if (buffer.size() < data->size()) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
  std::copy(data->begin(), data->end(), buffer.begin());
  return static_cast<std::uint32_t>(data->size());
}

std::expected<void, IoError> SetupDiSetDeviceRegistryPropertyW(const DevInfoSet& set, const SpDevinfoData& device,
                                                               std::uint32_t property,
                                                               std::span<const std::uint8_t> data) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::lock_guard lock(set.get()->mutex);
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  // An unsupported property gets a different error here than in the getter.
  if (property != SPDRP_HARDWAREID) return std::unexpected(IoError::from_os(kErrorInvalidRegProperty));
  std::vector<std::uint8_t> bytes(data.begin(), data.end());
  // Before registration, the bytes wait in the element for DIF_REGISTERDEVICE. After it, they are
  // written to the device's HardwareID value, and an errno failure is turned into a Win32 code.
  if ((*e)->instance_id.empty()) {
    (*e)->hardware_id = std::move(bytes);
    return {};
  }
  auto found = host::devices::find((*e)->instance_id);
  if (!found) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  if (int err = host::reg::set_value(found->key, {"HardwareID", REG_MULTI_SZ, std::move(bytes)}); err != 0) {
    return std::unexpected(IoError::from_os(win32_from_errno(err)));
  }
  return {};
}

// Only the global scope is served, and hw_profile is not used. DIREG_DEV opens the device's Enum
// key. DIREG_DRV opens its driver's key under Control\Class and needs the device to have one. A
// missing key is reported as ERROR_KEY_DOES_NOT_EXIST instead of ERROR_FILE_NOT_FOUND.
std::expected<RegKey, IoError> SetupDiOpenDevRegKey(const DevInfoSet& set, const SpDevinfoData& device,
                                                    std::uint32_t scope, std::uint32_t /*hw_profile*/,
                                                    std::uint32_t key_type, std::uint32_t sam) {
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  if (scope != DICS_FLAG_GLOBAL) return std::unexpected(IoError::from_os(kErrorInvalidFlags));
  // The id is copied under the lock, which is released before the device tree and registry are
  // consulted.
  std::string instance_id;
  {
    std::lock_guard lock(set.get()->mutex);
    instance_id = (*e)->instance_id;
  }
  if (instance_id.empty()) return std::unexpected(IoError::from_os(ERROR_KEY_DOES_NOT_EXIST));
  auto found = host::devices::find(instance_id);
  if (!found) return std::unexpected(IoError::from_os(ERROR_NO_SUCH_DEVINST));
  std::string path;
  if (key_type == DIREG_DEV) {
    path = registry_path_utf8("SYSTEM\\CurrentControlSet\\Enum", instance_id);
  } else if (key_type == DIREG_DRV) {
    if (!host::devices::driver_key(*found)) return std::unexpected(IoError::from_os(ERROR_KEY_DOES_NOT_EXIST));
    path = registry_path_utf8("SYSTEM\\CurrentControlSet\\Control\\Class", *found->driver);
  } else {
    return std::unexpected(IoError::from_os(kErrorInvalidFlags));
  }
  auto key = RegOpenKeyExW(RootKey::HKEY_LOCAL_MACHINE, to_utf16(path), 0, sam);
  if (!key && key.error().raw_os_error() == ERROR_FILE_NOT_FOUND)
    return std::unexpected(IoError::from_os(ERROR_KEY_DOES_NOT_EXIST));
  return key;
}

// Only the network class has a name here. buffer_units counts the terminating null, so "Net" needs
// 4.
std::expected<std::u16string, IoError> SetupDiClassNameFromGuidW(const Guid& class_guid, std::size_t buffer_units) {
  if (class_guid != GUID_DEVCLASS_NET) return std::unexpected(IoError::from_os(kErrorInvalidClass));
  std::u16string name = u"Net";
  if (name.size() + 1 > buffer_units) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
  return name;
}

// Adds an unregistered element; it gets an instance id only through DIF_REGISTERDEVICE. The name
// must convert from UTF-16 and be non-empty, with no backslash or null in it. When the set has a
// class, the new element's class must equal it. The description is not used.
std::expected<SpDevinfoData, IoError> SetupDiCreateDeviceInfoW(const DevInfoSet& set, std::u16string_view device_name,
                                                               const Guid& class_guid,
                                                               std::u16string_view /*description*/,
                                                               std::uint32_t flags) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  // Only generated instance ids are made on this host.
  if ((flags & DICD_GENERATE_ID) == 0) return std::unexpected(IoError::from_os(kErrorInvalidFlags));
  auto name = from_utf16(device_name);
  if (!name || name->empty() || name->find('\\') != std::string::npos || name->find('\0') != std::string::npos) {
    return std::unexpected(IoError::from_os(kErrorInvalidDevinstName));
  }
  std::lock_guard lock(set.get()->mutex);
  if (set.get()->class_guid && *set.get()->class_guid != class_guid)
    return std::unexpected(IoError::from_os(kErrorClassMismatch));
  Element e;
  e.class_guid = class_guid;
  e.base_name = *name;
  set.get()->elements.push_back(std::move(e));
  const std::size_t index = set.get()->elements.size() - 1;
  // Handles returned earlier stay usable after the push, because they hold positions, not
  // pointers.
  return data_of(set.get()->elements[index], index);
}

std::expected<void, IoError> SetupDiSetSelectedDevice(const DevInfoSet& set, const SpDevinfoData& device) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::lock_guard lock(set.get()->mutex);
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  // Stored as a 0-based index.
  set.get()->selected = device.reserved - 1;
  return {};
}

// Rebuilds the element's list from the stored packages. A compatible list keeps every model with
// any hardware id that matches one of the device's ids, compared in ASCII lower case. A class list
// keeps every model. When the hardware id cannot be read, the id list stays empty, so a compatible
// list comes out empty. The previous list and its selection are always discarded.
std::expected<void, IoError> SetupDiBuildDriverInfoList(const DevInfoSet& set, const SpDevinfoData& device,
                                                        std::uint32_t driver_type) {
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  if (driver_type != SPDIT_COMPATDRIVER && driver_type != SPDIT_CLASSDRIVER) {
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  }
  std::lock_guard lock(set.get()->mutex);
  std::vector<std::string> ids;
  if (auto data = hardware_id_of(**e)) {
    for (auto& id : host::reg::multi_sz_texts(*data)) ids.push_back(lower(id));
  }
  Element& el = **e;
  el.drivers.clear();
  el.selected_driver.reset();
  el.driver_type = driver_type;
  for (const auto& pkg : host::drivers::stored_packages()) {
    for (std::size_t m = 0; m < pkg.package.models.size(); ++m) {
      const auto& model = pkg.package.models[m];
      bool fits = driver_type == SPDIT_CLASSDRIVER;
      for (const auto& id : model.hardware_ids) {
        if (std::find(ids.begin(), ids.end(), lower(id)) != ids.end()) fits = true;
      }
      if (!fits) continue;
      DriverEntry entry;
      entry.info.driver_type = driver_type;
      // Its 1-based position, which driver_entry turns back into an index.
      entry.info.reserved = el.drivers.size() + 1;
      entry.info.description = to_utf16(model.description);
      entry.info.mfg_name = to_utf16(pkg.package.manufacturer);
      entry.info.provider_name = to_utf16(pkg.package.provider);
      entry.info.driver_date = pkg.package.date_filetime;
      entry.info.driver_version = pkg.package.version;
      entry.package = pkg;
      entry.model = m;
      el.drivers.push_back(std::move(entry));
    }
  }
  return {};
}

// Asking for a driver type other than the one last built yields no items.
std::expected<SpDrvinfoData, IoError> SetupDiEnumDriverInfoW(const DevInfoSet& set, const SpDevinfoData& device,
                                                             std::uint32_t driver_type, std::uint32_t index) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::lock_guard lock(set.get()->mutex);
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  if ((*e)->driver_type != driver_type || index >= (*e)->drivers.size())
    return std::unexpected(IoError::from_os(ERROR_NO_MORE_ITEMS));
  return (*e)->drivers[index].info;
}

namespace {
std::expected<DriverEntry*, IoError> driver_entry(Element& e, const SpDrvinfoData& driver) {
  if (driver.reserved == 0 || driver.reserved > e.drivers.size())
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  return &e.drivers[driver.reserved - 1];
}
}  // namespace

// The buffer must hold the fixed part plus two bytes per UTF-16 unit of the model's hardware-id
// list. For {"x"} the list is u"x\0\0", 3 units, so the fixed size plus 6.
std::expected<SpDrvinfoDetailData, IoError> SetupDiGetDriverInfoDetailW(const DevInfoSet& set,
                                                                        const SpDevinfoData& device,
                                                                        const SpDrvinfoData& driver,
                                                                        std::size_t buffer_size) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::lock_guard lock(set.get()->mutex);
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  auto entry = driver_entry(**e, driver);
  if (!entry) return std::unexpected(entry.error());
  const auto& model = (*entry)->package.package.models[(*entry)->model];
  const std::u16string ids = utf16_multi(model.hardware_ids);
  if (kDrvinfoDetailFixedSize + 2 * ids.size() > buffer_size)
    return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
  SpDrvinfoDetailData detail;
  detail.inf_date = (*entry)->package.package.date_filetime;
  detail.section_name = to_utf16(model.install_section);
  detail.inf_file_name = to_utf16((*entry)->package.inf_path.string());
  detail.drv_description = to_utf16(model.description);
  detail.hardware_id.assign(ids.begin(), ids.end());
  return detail;
}

std::expected<void, IoError> SetupDiSetSelectedDriverW(const DevInfoSet& set, const SpDevinfoData& device,
                                                       const SpDrvinfoData& driver) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::lock_guard lock(set.get()->mutex);
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  auto entry = driver_entry(**e, driver);
  if (!entry) return std::unexpected(entry.error());
  (*e)->selected_driver = driver.reserved - 1;
  return {};
}

// Clears whichever list was built; driver_type is not checked.
std::expected<void, IoError> SetupDiDestroyDriverInfoList(const DevInfoSet& set, const SpDevinfoData& device,
                                                          std::uint32_t /*driver_type*/) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::lock_guard lock(set.get()->mutex);
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  (*e)->drivers.clear();
  (*e)->selected_driver.reset();
  return {};
}

// Runs one install step on an element. DIF_REGISTERDEVICE registers a pending element once and
// stores its new instance id. The coinstaller and interface steps succeed without acting.
// DIF_INSTALLDEVICE needs a registered element and a selected driver, and installs that driver's
// model. DIF_REMOVE removes the registered device. Any other function is rejected.
std::expected<void, IoError> SetupDiCallClassInstaller(std::uint32_t install_function, const DevInfoSet& set,
                                                       const SpDevinfoData& device) {
  if (!set) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  std::lock_guard lock(set.get()->mutex);
  auto e = element(set, device);
  if (!e) return std::unexpected(e.error());
  Element& el = **e;
  switch (install_function) {
    case DIF_REGISTERDEVICE: {
      if (!el.instance_id.empty()) return std::unexpected(IoError::from_os(kErrorDevinstAlreadyExists));
      auto id = host::devices::register_device(el.base_name, el.hardware_id, el.class_guid);
      if (!id) return std::unexpected(IoError::from_os(id.error()));
      el.instance_id = std::move(*id);
      return {};
    }
    case DIF_REGISTER_COINSTALLERS:
    case DIF_INSTALLINTERFACES: return {};
    case DIF_INSTALLDEVICE: {
      if (el.instance_id.empty()) return std::unexpected(IoError::from_os(kErrorDevinfoNotRegistered));
      if (!el.selected_driver) return std::unexpected(IoError::from_os(ERROR_NO_DRIVER_SELECTED));
      const auto& entry = el.drivers[*el.selected_driver];
      auto installed = host::devices::install(el.instance_id, entry.package, entry.package.package.models[entry.model]);
      if (!installed) return std::unexpected(IoError::from_os(installed.error()));
      return {};
    }
    case DIF_REMOVE: {
      if (el.instance_id.empty()) return std::unexpected(IoError::from_os(kErrorDevinfoNotRegistered));
      auto removed = host::devices::remove(el.instance_id);
      if (!removed) return std::unexpected(IoError::from_os(removed.error()));
      return {};
    }
    default: return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  }
}

}  // namespace platform
