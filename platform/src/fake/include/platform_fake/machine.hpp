#pragma once
// Test hooks of the in-memory platform: a scripted machine with a registry,
// a device tree, a driver store, network interfaces, an address table and a
// process starter. Every platform call records its name in calls() and can
// be made to fail with fail().

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/guid.hpp"
#include "platform/io_error.hpp"
#include "platform/iphlpapi.hpp"
#include "platform/process.hpp"

namespace platform::fake {

// Back to a fresh machine: no devices, drivers, interfaces, addresses, keys,
// failures or scripted actions.
void reset();

// --- failures and the call log -------------------------------------------

// Makes every later call of `call` fail with `code` (`times` calls; -1: all).
// Names are the function names ("RegSetValueExW"); class installers and
// control requests carry their code: "SetupDiCallClassInstaller/0x2",
// "DeviceIoControl/0x220018".
void fail(const std::string& call, std::int32_t code, int times = -1);
// Names of the calls made since the last reset, in order.
std::vector<std::string> calls();

// --- drivers and devices --------------------------------------------------

// A "UTF-16" multi-string of the given units (no validation): {u"tap0901"}
// gives "tap0901\0\0".
std::vector<char16_t> multi_sz(const std::vector<std::u16string>& strings);

struct DriverPackage {
  std::vector<char16_t> hardware_ids;  // raw multi-string
  std::uint64_t version = 0;
  bool detail_fails = false;
  bool select_fails = false;
  std::u16string description = u"TAP-Windows Adapter V9";
};
// Adds a package to the driver store; returns its index (the driver's
// `reserved` value).
std::size_t add_driver(DriverPackage package);

// What DIF_INSTALLDEVICE does beyond making the device present.
struct InstallBehaviour {
  // Write "*IfType" 6 and "NetLuidIndex" into the driver key during the call.
  bool write_luid_values = true;
  std::uint32_t net_luid_index_type = 4;        // REG_DWORD, or 11 for REG_QWORD
  std::optional<std::uint64_t> net_luid_index;  // default: the next free index
  // Failing device-file opens before the first one that succeeds; -1: never.
  int device_file_failed_opens = 0;
};
void set_install_behaviour(InstallBehaviour behaviour);

// Writes the planned LUID values of the most recently installed device into
// its driver key (for installs with write_luid_values false).
void complete_luid_values();

struct AdapterRecord {
  int device_id = 0;
  NetLuid luid;
  Guid guid;
  std::string driver_key;  // path under HKEY_LOCAL_MACHINE
};
// An installed, present device with `hardware_ids` and LUID values in its
// driver key, plus its interface bearing `alias`.
AdapterRecord add_installed_device(const std::vector<char16_t>& hardware_ids, std::u16string alias,
                                   std::uint32_t net_luid_index, std::uint16_t if_type = 6);
// A network interface without a device of the network class.
AdapterRecord add_plain_interface(std::u16string alias, std::uint32_t net_luid_index, std::uint16_t if_type = 6);

struct DeviceInfo {
  int id = 0;
  bool registered = false;
  bool present = false;
  std::vector<char16_t> hardware_ids;
  std::optional<std::size_t> selected_driver;
  std::string driver_key;
};
// The machine's devices (registered ones and elements of live sets).
std::vector<DeviceInfo> devices();
// Device sets still open.
std::size_t open_device_sets();

// --- interfaces -----------------------------------------------------------

struct InterfaceInfo {
  NetLuid luid;
  Guid guid;
  std::u16string alias;
  std::array<std::uint8_t, 6> mac{};
  std::uint32_t mtu = 1500;
  std::optional<std::uint32_t> media_status;
  int open_files = 0;
};
std::optional<InterfaceInfo> interface_info(NetLuid luid);
void set_alias(NetLuid luid, std::u16string alias);
void set_mac(NetLuid luid, std::array<std::uint8_t, 6> mac);

// The other end of the most recent device-file open of the interface: a
// SOCK_SEQPACKET socket, one message per frame. -1 when none.
int frame_peer(NetLuid luid);

// The whole unicast address table.
std::vector<MibUnicastIpAddressRow> addresses();
void add_address(NetLuid luid, std::array<std::uint8_t, 4> ipv4, std::uint8_t prefix_length);
void add_address_v6(NetLuid luid, std::array<std::uint8_t, 16> ipv6, std::uint8_t prefix_length);

// --- registry -------------------------------------------------------------

void create_key(const std::string& path);
bool key_exists(const std::string& path);
// Deletes the key and its subkeys.
void delete_key(const std::string& path);
void set_value(const std::string& path, const std::string& name, std::uint32_t type, std::vector<std::uint8_t> data);
struct Value {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};
std::optional<Value> value(const std::string& path, const std::string& name);

// Actions run, one per wait, when WaitForSingleObject waits on an event that
// is not signalled; the wait then reports WAIT_OBJECT_0 if the action
// signalled the event and WAIT_TIMEOUT otherwise. Without a queued action an
// unsignalled wait times out at once (its time limit is taken as passed).
void on_wait(std::function<void()> action);
// Waits on unsignalled events so far, and their time limits.
std::vector<std::uint32_t> waits();
// RegNotifyChangeKeyValue requests still armed.
std::size_t armed_notifications();
std::size_t switch_to_thread_count();

// --- processes and module -------------------------------------------------

using ProcessHandler = std::function<std::expected<ProcessOutput, IoError>(const Command&)>;
// Answers every started process (default: exit status 0, no output).
void set_process_handler(ProcessHandler handler);
struct StartedProcess {
  Command command;
  bool waited = false;  // run_process; false for spawn_process
};
std::vector<StartedProcess> processes();

void set_executable_path(std::filesystem::path path);

}  // namespace platform::fake
