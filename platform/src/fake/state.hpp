#pragma once
// The fake machine's state, shared by the fake's facility files.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/setupapi.hpp"
#include "platform_fake/machine.hpp"

namespace platform {

namespace detail {

struct EventCore {
  bool manual_reset = false;
  bool signalled = false;
};
struct EventState {
  std::shared_ptr<EventCore> core;
};

struct RegKeyState {
  std::string path;  // folded to lower case
  std::uint32_t sam = 0;
};

struct DevInfoSetState {
  std::vector<int> device_ids;
  std::map<int, std::vector<std::size_t>> driver_lists;
};

struct ProcessState {
  std::uint32_t exit_code = 0;
};

}  // namespace detail

namespace fake {

struct StoredValue {
  std::string name;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};
struct StoredKey {
  std::map<std::string, StoredValue> values;  // by folded name
};

struct Device {
  int id = 0;
  bool registered = false;
  bool present = false;
  std::vector<std::uint8_t> hardware_id_property;
  std::optional<std::size_t> selected_driver;
  std::string driver_key;
  const detail::DevInfoSetState* owner = nullptr;  // the set of a not yet registered element
  int failed_opens_left = 0;
};

struct Interface {
  NetLuid luid;
  Guid guid;
  std::u16string alias;
  std::optional<int> device_id;
  std::array<std::uint8_t, 6> mac{};
  std::uint32_t mtu = 1500;
  std::optional<std::uint32_t> media_status;
  std::vector<base::UniqueFd> peers;  // our ends of the device-file socket pairs
};

struct Notification {
  std::string path;
  bool subtree = false;
  std::weak_ptr<detail::EventCore> event;
};

struct Failure {
  std::int32_t code = 0;
  int times = -1;
};

struct Machine {
  std::map<std::string, StoredKey> keys;  // by folded path
  std::vector<Device> devices;
  std::vector<DriverPackage> drivers;
  std::vector<Interface> interfaces;
  std::vector<MibUnicastIpAddressRow> addresses;
  std::vector<Notification> notifications;
  std::map<std::string, Failure> failures;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> wait_actions;
  std::vector<std::uint32_t> waits;
  std::map<int, NetLuid> files;  // open device-file descriptor -> interface
  std::vector<StartedProcess> processes;
  ProcessHandler process_handler;
  std::filesystem::path executable = "/opt/quarro-lan/quarro-lan.exe";
  InstallBehaviour install;
  std::optional<int> last_installed;
  std::size_t open_sets = 0;
  std::size_t switches = 0;
  int next_device_id = 1;
  std::uint32_t next_luid_index = 1;
  std::uint32_t next_class_subkey = 0;
  std::uint32_t next_guid = 1;
  int next_ethernet = 2;
};

// The machine, locked for the caller. Recursive: scripted actions call back
// into the fake.
std::recursive_mutex& mutex();
Machine& machine();

// Records the call; the injected failure's code when one applies.
std::optional<std::int32_t> enter(const std::string& call);

std::string fold(std::string_view text);
std::string narrow(std::u16string_view text);
std::u16string widen(std::string_view text);

// Registry helpers working on folded paths.
void create_key_locked(const std::string& path);
void notify_change(const std::string& folded_path);

Device* find_device(int id);
Interface* find_interface(NetLuid luid);
Guid next_guid();

inline constexpr std::string_view kClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";
inline constexpr std::string_view kTcpipInterfacesKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

// Creates the interface (with its Tcpip key) for a device or alone.
Interface& add_interface_locked(std::u16string alias, NetLuid luid, std::optional<int> device_id);
void remove_interface_locked(NetLuid luid);

}  // namespace fake
}  // namespace platform
