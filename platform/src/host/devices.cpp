/*
 * Keeps device records in an on-disk registry store and backs each installed device with a
 * persistent TUN interface on the host. register_device creates a numbered key under the
 * enumeration root. install then creates the TUN link, names it, writes a class (driver) key and a
 * Tcpip interface key named by a random GUID, and points the device key at them through Driver,
 * HostInterface and HostNetns. registered, find, present, driver_key and installed read these
 * records back, and installed derives each LUID from the driver key's NetLuidIndex and *IfType.
 * register_device, install and remove hold a StateLock, and the helpers that delete records run
 * under it.
 */
#include "devices.hpp"

#include <net/if.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "host_root.hpp"
#include "interfaces.hpp"
#include "netlink.hpp"
#include "platform/io_error.hpp"
#include "platform/random.hpp"
#include "platform/win32_error_codes.hpp"
#include "registry_store.hpp"
#include "tun.hpp"

namespace platform::host::devices {

namespace fs = std::filesystem;

namespace {

// The %d stays in the pattern handed to tun::create_persistent, whose returned name is what gets
// recorded.
constexpr const char* kTapNamePattern = "qtap%d";

// Zero-padded to at least four digits: 7 gives "0007", 12345 gives "12345".
std::string four_digits(unsigned n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u", n);
  return buf;
}

// Only REG_SZ and REG_EXPAND_SZ count, so a value of any other type reads the same as a missing
// one.
std::optional<std::string> read_sz(const fs::path& key, const std::string& name) {
  auto v = reg::query_value(key, name);
  if (!v || (v->type != reg::kRegSz && v->type != reg::kRegExpandSz)) return std::nullopt;
  return reg::sz_text(v->data);
}

int set(const fs::path& key, const std::string& name, std::uint32_t type, std::vector<std::uint8_t> data) {
  return reg::set_value(key, reg::Value{name, type, std::move(data)});
}

// Fails only when both random sources fail; the version and variant bits are then forced as for an
// RFC 4122 version 4 GUID, e.g. b[6] = 0xAB becomes 0x4B.
std::optional<Guid> random_guid() {
  std::array<std::uint8_t, 16> b{};
  if (!system_preferred_random(b) && !system_fallback_random(b)) return std::nullopt;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  Guid g;
  // Bytes 0..3 become data1 most significant first, so bytes 12 34 56 78 give 0x12345678.
  g.data1 = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
            static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  g.data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  g.data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  std::copy(b.begin() + 8, b.end(), g.data4.begin());
  return g;
}

std::int32_t win32(int err) { return win32_from_errno(err); }

// The lowest NetLuidIndex from 1 that no device uses.
std::uint32_t free_luid_index() {
  // Only the low 24 bits of each stored index are compared; keys without a readable NetLuidIndex
  // reserve nothing. With {1, 2, 4} in use the result is 3.
  std::vector<std::uint32_t> used;
  for (const auto& name : reg::subkeys(hklm(kNetClassKey))) {
    if (auto v = read_u32(hklm(kNetClassKey) / reg::encode_component(name), "NetLuidIndex")) {
      used.push_back(*v & 0xFFFFFFu);
    }
  }
  std::uint32_t index = 1;
  while (std::find(used.begin(), used.end(), index) != used.end()) ++index;
  return index;
}

std::string free_class_subkey() {
  const auto names = reg::subkeys(hklm(kNetClassKey));
  // Ends because the subkey list is finite: with "0000" and "0001" taken it returns "0002".
  for (unsigned n = 0;; ++n) {
    std::string candidate = four_digits(n);
    if (std::find(names.begin(), names.end(), candidate) == names.end()) return candidate;
  }
}

// "Ethernet", then "Ethernet 2", "Ethernet 3", ...: the first that no
// interface bears.
std::string default_alias(const std::vector<Interface>& all) {
  for (unsigned n = 1;; ++n) {
    std::string alias = n == 1 ? std::string("Ethernet") : "Ethernet " + std::to_string(n);
    if (!interface_by_alias(all, alias)) return alias;
  }
}

// The network namespace of the calling thread, as recorded with a device:
// its TAP interface exists only there.
std::string current_netns() {
  struct stat st {};
  // The inode number of the thread's namespace file identifies the namespace; a failed stat yields
  // an empty string.
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : std::string();
}

// Deletes a device's keys: its Tcpip interface key, its driver key and its
// own key. Under the state lock.
int remove_records(const Device& device) {
  if (auto drv = driver_key(device)) {
    if (auto guid_text_value = read_sz(*drv, "NetCfgInstanceId")) {
      // The Tcpip key is deleted only when reg::valid_subkey accepts the stored GUID text, so the
      // value cannot steer the deletion to an arbitrary path.
      if (reg::valid_subkey(*guid_text_value)) {
        reg::delete_key_tree(hklm(std::string(kTcpipInterfaces) + "\\" + *guid_text_value));
      }
    }
    reg::delete_key_tree(*drv);
  }
  // Errors from deleting the Tcpip and driver keys are ignored; only the device key's result is
  // returned, with an already missing key counted as success.
  const int err = reg::delete_key_tree(device.key);
  return err == ENOENT ? 0 : err;
}

// An installed device of this namespace whose TAP interface is gone (deleted
// from outside, `ip link del`) is gone as well: its records would claim the
// interface name the kernel gives the next device. Under the state lock.
void forget_vanished_devices() {
  auto links = nl::links();
  // When links cannot be listed, nothing is forgotten, so a netlink failure never wipes records.
  if (!links) return;
  const std::string here = current_netns();
  for (const auto& d : registered()) {
    if (!d.driver || d.host_interface.empty()) continue;
    // Records made before namespaces were recorded belong to this one.
    if (auto netns = read_sz(d.key, "HostNetns"); netns && *netns != here) continue;
    const bool exists = std::any_of(links->begin(), links->end(),
                                    [&](const nl::Link& l) { return l.name == d.host_interface && l.kind == "tun"; });
    if (!exists) (void)remove_records(d);
  }
}

}  // namespace

fs::path hklm(const std::string& subkey) { return reg::key_dir("HKLM", subkey); }

// DWORD data is read as four little-endian bytes, so 01 00 00 00 gives 1; a QWORD is accepted only
// below 2^32, and any other type or size gives nullopt.
std::optional<std::uint32_t> read_u32(const fs::path& key, const std::string& name) {
  auto v = reg::query_value(key, name);
  if (!v) return std::nullopt;
  if (v->type == reg::kRegDword && v->data.size() == 4) {
    std::uint32_t d = 0;
    for (int i = 3; i >= 0; --i) d = d << 8 | v->data[static_cast<std::size_t>(i)];
    return d;
  }
  if (v->type == reg::kRegQword && v->data.size() == 8) {
    std::uint64_t q = 0;
    for (int i = 7; i >= 0; --i) q = q << 8 | v->data[static_cast<std::size_t>(i)];
    if (q < (1ull << 32)) return static_cast<std::uint32_t>(q);
  }
  return std::nullopt;
}

// Walks two levels, branch then number, and takes no lock; each instance id is
// "root\branch\number" built from the decoded subkey names.
std::vector<Device> registered() {
  std::vector<Device> out;
  const fs::path root = hklm(kEnumRoot);
  for (const auto& branch : reg::subkeys(root)) {
    const fs::path branch_dir = root / reg::encode_component(branch);
    for (const auto& number : reg::subkeys(branch_dir)) {
      Device d;
      d.instance_id = "root\\" + branch + "\\" + number;
      d.key = branch_dir / reg::encode_component(number);
      // HardwareID is kept only when it is REG_MULTI_SZ; has_hardware_id tells an absent value
      // from an empty one.
      if (auto hw = reg::query_value(d.key, "HardwareID"); hw && hw->type == reg::kRegMultiSz) {
        d.hardware_id = hw->data;
        d.has_hardware_id = true;
      }
      d.driver = read_sz(d.key, "Driver");
      d.host_interface = read_sz(d.key, "HostInterface").value_or("");
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Rereads the whole store on each call; the first match wins.
std::optional<Device> find(const std::string& instance_id) {
  for (auto& d : registered()) {
    if (d.instance_id == instance_id) return std::move(d);
  }
  return std::nullopt;
}

// True only for an installed device whose recorded name is a live link of kind "tun"; the recorded
// namespace is not checked, and a netlink failure reads as absent.
bool present(const Device& device) {
  if (!device.driver || device.host_interface.empty()) return false;
  auto links = nl::links();
  if (!links) return false;
  return std::any_of(links->begin(), links->end(),
                     [&](const nl::Link& l) { return l.name == device.host_interface && l.kind == "tun"; });
}

std::optional<fs::path> driver_key(const Device& device) {
  if (!device.driver) return std::nullopt;
  const std::string& drv = *device.driver;
  auto slash = drv.find('\\');
  // Driver must hold a backslash and be a valid subkey, and the key must still exist, before it is
  // trusted as a path.
  if (slash == std::string::npos || !reg::valid_subkey(drv)) return std::nullopt;
  fs::path key = hklm(std::string("SYSTEM\\CurrentControlSet\\Control\\Class\\") + drv);
  if (!reg::key_exists(key)) return std::nullopt;
  return key;
}

std::expected<std::string, std::int32_t> register_device(const std::string& base,
                                                         const std::vector<std::uint8_t>& hardware_id,
                                                         const Guid& class_guid) {
  // The base must be one non-empty path component.
  if (base.empty() || !reg::valid_subkey(base) || base.find('\\') != std::string::npos) {
    return std::unexpected(ERROR_INVALID_PARAMETER);
  }
  StateLock lock;
  if (lock.error() != 0) return std::unexpected(win32(lock.error()));
  const fs::path branch = hklm(kEnumRoot) / reg::encode_component(base);
  const auto existing = reg::subkeys(branch);
  std::string number;
  // Takes the lowest unused number, so with "0000" taken the new device is "0001".
  for (unsigned n = 0;; ++n) {
    number = four_digits(n);
    if (std::find(existing.begin(), existing.end(), number) == existing.end()) break;
  }
  const fs::path key = branch / number;
  if (int err = reg::create_key(key); err != 0) return std::unexpected(win32(err));
  int err = set(key, "ClassGUID", reg::kRegSz, reg::sz_data(guid_text(class_guid)));
  if (err == 0 && !hardware_id.empty()) err = set(key, "HardwareID", reg::kRegMultiSz, hardware_id);
  // A value that cannot be written removes the new key, leaving no half-made device.
  if (err != 0) {
    reg::delete_key_tree(key);
    return std::unexpected(win32(err));
  }
  return "root\\" + reg::decode_component(reg::encode_component(base)) + "\\" + number;
}

std::expected<void, std::int32_t> install(const std::string& instance_id, const drivers::StoredPackage& package,
                                          const drivers::Model& model) {
  StateLock lock;
  if (lock.error() != 0) return std::unexpected(win32(lock.error()));
  auto device = find(instance_id);
  if (!device) return std::unexpected(ERROR_NO_SUCH_DEVINST);
  // Installing an installed device succeeds without change.
  if (device->driver) return {};  // installed already
  // Stale records are dropped before the link is created so they do not hold the name the kernel
  // gives the new interface.
  forget_vanished_devices();

  // The alias is chosen from the interfaces listed before the new link exists.
  auto all = interfaces();
  if (!all) return std::unexpected(all.error());
  auto guid = random_guid();
  if (!guid) return std::unexpected(ERROR_GEN_FAILURE);

  auto name = tun::create_persistent(kTapNamePattern);
  if (!name) return std::unexpected(win32(name.error()));
  const int ifindex = static_cast<int>(::if_nametoindex(name->c_str()));
  auto undo_link = [&] {
    if (ifindex != 0) nl::delete_link(ifindex);
  };
  if (ifindex == 0) return std::unexpected(ERROR_GEN_FAILURE);
  if (auto r = set_interface_alias(ifindex, default_alias(*all)); !r) {
    undo_link();
    return std::unexpected(r.error());
  }

  const std::string subkey = free_class_subkey();
  const fs::path drv = hklm(kNetClassKey) / subkey;
  const fs::path tcpip = hklm(std::string(kTcpipInterfaces) + "\\" + guid_text(*guid));
  int err = reg::create_key(drv);
  if (err == 0) err = reg::create_key(tcpip);
  if (err == 0) err = set(tcpip, "EnableDHCP", reg::kRegDword, reg::dword_data(1));
  if (err == 0) err = set(drv, "NetCfgInstanceId", reg::kRegSz, reg::sz_data(guid_text(*guid)));
  // model.hardware_ids must not be empty.
  if (err == 0) err = set(drv, "ComponentId", reg::kRegSz, reg::sz_data(model.hardware_ids.front()));
  if (err == 0) err = set(drv, "DriverVersion", reg::kRegSz, reg::sz_data(package.package.version_text));
  if (err == 0) err = set(drv, "InfPath", reg::kRegSz, reg::sz_data(package.published_name));
  if (err == 0) err = set(drv, "*IfType", reg::kRegDword, reg::dword_data(kIfTypeEthernet));
  if (err == 0) err = set(drv, "NetLuidIndex", reg::kRegDword, reg::dword_data(free_luid_index()));
  if (err == 0) err = set(device->key, "HostInterface", reg::kRegSz, reg::sz_data(*name));
  if (err == 0) err = set(device->key, "HostNetns", reg::kRegSz, reg::sz_data(current_netns()));
  // Driver is written last: a device counts as installed only once it is set, so every earlier
  // failure leaves the device uninstalled and is rolled back below.
  if (err == 0) {
    err = set(device->key, "Driver", reg::kRegSz, reg::sz_data("{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + subkey));
  }
  if (err != 0) {
    reg::delete_key_tree(drv);
    reg::delete_key_tree(tcpip);
    reg::delete_value(device->key, "HostInterface");
    reg::delete_value(device->key, "HostNetns");
    undo_link();
    return std::unexpected(win32(err));
  }
  return {};
}

std::expected<void, std::int32_t> remove(const std::string& instance_id) {
  StateLock lock;
  if (lock.error() != 0) return std::unexpected(win32(lock.error()));
  auto device = find(instance_id);
  if (!device) return std::unexpected(ERROR_NO_SUCH_DEVINST);
  // Every tun link with the recorded name is deleted; the first failure returns before any record
  // is touched. When links cannot be listed the records are still removed.
  if (!device->host_interface.empty()) {
    if (auto links = nl::links()) {
      for (const auto& l : *links) {
        if (l.name == device->host_interface && l.kind == "tun") {
          if (auto r = nl::delete_link(l.index); !r) return std::unexpected(win32_from_nl(r.error()));
        }
      }
    }
  }
  if (int err = remove_records(*device); err != 0) return std::unexpected(win32(err));
  return {};
}

// Takes no lock; devices without an existing driver key or a parsable NetCfgInstanceId are
// skipped.
std::vector<Installed> installed() {
  std::vector<Installed> out;
  for (auto& d : registered()) {
    auto drv = driver_key(d);
    if (!drv) continue;
    auto text = read_sz(*drv, "NetCfgInstanceId");
    auto guid = text ? guid_from_text(*text) : std::nullopt;
    if (!guid) continue;
    Installed inst{std::move(d), *drv, *guid, std::nullopt};
    auto if_type = read_u32(*drv, "*IfType");
    auto index = read_u32(*drv, "NetLuidIndex");
    // The LUID is set only when both *IfType and NetLuidIndex read as 32-bit values.
    if (if_type && index) inst.luid = NetLuid::from_parts(*index, *if_type);
    out.push_back(std::move(inst));
  }
  return out;
}

}  // namespace platform::host::devices
