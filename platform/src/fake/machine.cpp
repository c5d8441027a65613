/*
 * Holds the fake's shared state and its common tools: a process-wide Machine guarded by one
 * recursive mutex, the enter() gate that logs each call and applies scripted failures, ASCII
 * folding and narrowing, and a case-insensitive registry keyed by folded paths whose changes fire
 * one-shot notifications. It also emulates the registry and event calls on that state. Helpers
 * named *_locked, and the plain lookups, expect the caller to hold the mutex already. Public hooks
 * and emulated calls take the mutex themselves.
 */
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/registry.hpp"
#include "platform/sync.hpp"
#include "platform/win32_error_codes.hpp"
#include "state.hpp"

namespace platform {
namespace fake {

// Recursive because code that holds the lock calls out to code that locks again on the same
// thread. For example, WaitForSingleObject runs queued actions under the lock, and those actions
// may call hooks such as set_value.
std::recursive_mutex& mutex() {
  static std::recursive_mutex m;
  return m;
}

// Function-local statics build the state on first use, whatever order other statics are
// initialised in.
Machine& machine() {
  static Machine m;
  return m;
}

// Every call is logged, whether or not it fails. A times of 0 means the failure is used up. A
// negative value never counts down, so it fails forever. Example: fail("X", 5, 2) makes the next
// two enter("X") calls return 5, and the third returns nothing.
std::optional<std::int32_t> enter(const std::string& call) {
  auto& m = machine();
  m.calls.push_back(call);
  auto it = m.failures.find(call);
  if (it == m.failures.end() || it->second.times == 0) {
    return std::nullopt;
  }
  if (it->second.times > 0) {
    --it->second.times;
  }
  return it->second.code;
}

// Folds ASCII letters only; every other byte passes through unchanged.
std::string fold(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Any UTF-16 unit of 0x80 or above becomes '?', so distinct non-ASCII names can collide after
// narrowing.
std::string narrow(std::u16string_view text) {
  std::string out;
  for (const char16_t unit : text) {
    out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return out;
}

// Each byte becomes one UTF-16 unit of the same value; this is exact only for ASCII text.
std::u16string widen(std::string_view text) {
  std::u16string out;
  for (const char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

// Walks the folded path one separator at a time and creates each missing level. Only a newly
// created level notifies its parent. Example: creating "A\B\C" with nothing present adds "a",
// "a\b" and "a\b\c", and notifies "a" and "a\b". The top level has no parent, so it notifies no
// one.
void create_key_locked(const std::string& path) {
  auto folded = fold(path);
  std::size_t at = 0;
  for (;;) {
    const auto sep = folded.find('\\', at);
    const auto prefix = folded.substr(0, sep);
    if (!machine().keys.contains(prefix)) {
      machine().keys[prefix];
      const auto parent = prefix.rfind('\\');
      if (parent != std::string::npos) notify_change(prefix.substr(0, parent));
    }
    if (sep == std::string::npos) break;
    at = sep + 1;
  }
}

void notify_change(const std::string& folded_path) {
  auto& list = machine().notifications;
  for (auto it = list.begin(); it != list.end();) {
    // A watch hits on its own key, or, with subtree set, on any descendant. The backslash check
    // stops a watch on "a\b" from matching "a\bc".
    const bool hit = it->path == folded_path ||
                     (it->subtree && folded_path.size() > it->path.size() &&
                      folded_path.compare(0, it->path.size(), it->path) == 0 && folded_path[it->path.size()] == '\\');
    if (!hit) {
      ++it;
      continue;
    }
    // Notifications are one-shot: a hit is removed whether or not its event still exists, so a
    // watcher must re-arm to hear about the next change.
    if (auto event = it->event.lock()) event->signalled = true;
    it = list.erase(it);
  }
}

Device* find_device(int id) {
  for (auto& d : machine().devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

Interface* find_interface(NetLuid luid) {
  for (auto& i : machine().interfaces) {
    if (i.luid == luid) return &i;
  }
  return nullptr;
}

// Each call takes the next counter value and folds it into several fields, so every GUID made
// after a reset differs from the others.
Guid next_guid() {
  const auto n = machine().next_guid++;
  return Guid{
      0x5A17C0DEu + n, static_cast<std::uint16_t>(n), 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n)}};
}

// Builds the interface from its LUID. The MAC is three fixed bytes followed by the low 24 bits of
// the LUID index, most significant first; index 5 gives 00 FF 3A 00 00 05. It also creates the
// interface's TCP/IP key named by the GUID text, which can fire watchers.
Interface& add_interface_locked(std::u16string alias, NetLuid luid, std::optional<int> device_id) {
  Interface iface;
  iface.luid = luid;
  iface.guid = next_guid();
  iface.alias = std::move(alias);
  iface.device_id = device_id;
  const auto index = luid.net_luid_index();
  iface.mac = {0x00,
               0xFF,
               0x3A,
               static_cast<std::uint8_t>(index >> 16),
               static_cast<std::uint8_t>(index >> 8),
               static_cast<std::uint8_t>(index)};
  create_key_locked(std::string(kTcpipInterfacesKey) + guid_text(iface.guid));
  machine().interfaces.push_back(std::move(iface));
  // Returns the stored element rather than the local copy, so callers read the GUID as it was
  // stored.
  return machine().interfaces.back();
}

// Removes only the first interface with this LUID, then every address row on that LUID. Open
// device files keep their map entries.
void remove_interface_locked(NetLuid luid) {
  auto& list = machine().interfaces;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->luid == luid) {
      list.erase(it);
      break;
    }
  }
  std::erase_if(machine().addresses, [&](const MibUnicastIpAddressRow& row) { return row.interface_luid == luid; });
}

// --- hooks ----------------------------------------------------------------

void reset() {
  std::lock_guard lock(mutex());
  // Replacing the whole Machine also drops the call log, failures, queued wait actions and armed
  // notifications.
  machine() = Machine{};
}

void fail(const std::string& call, std::int32_t code, int times) {
  std::lock_guard lock(mutex());
  // A later fail() for the same name replaces the earlier entry.
  machine().failures[call] = Failure{code, times};
}

std::vector<std::string> calls() {
  std::lock_guard lock(mutex());
  return machine().calls;
}

void create_key(const std::string& path) {
  std::lock_guard lock(mutex());
  create_key_locked(path);
}

bool key_exists(const std::string& path) {
  std::lock_guard lock(mutex());
  return machine().keys.contains(fold(path));
}

void delete_key(const std::string& path) {
  std::lock_guard lock(mutex());
  const auto folded = fold(path);
  // Removes the key and its descendants; the separator check keeps a sibling such as "a\bc" when
  // "a\b" is deleted.
  std::erase_if(machine().keys,
                [&](const auto& entry) { return entry.first == folded || entry.first.starts_with(folded + "\\"); });
  // Notifies only the deleted path itself, so watchers on it or subtree watchers above it fire.
  notify_change(folded);
}

void set_value(const std::string& path, const std::string& name, std::uint32_t type, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex());
  // Creates any missing key levels first, which may notify their parents, before storing the value
  // and notifying the key.
  create_key_locked(path);
  const auto folded = fold(path);
  // The value is keyed by its folded name, but the name as given is kept alongside.
  machine().keys[folded].values[fold(name)] = StoredValue{name, type, std::move(data)};
  notify_change(folded);
}

std::optional<Value> value(const std::string& path, const std::string& name) {
  std::lock_guard lock(mutex());
  auto key = machine().keys.find(fold(path));
  if (key == machine().keys.end()) return std::nullopt;
  auto v = key->second.values.find(fold(name));
  if (v == key->second.values.end()) return std::nullopt;
  return Value{v->second.type, v->second.data};
}

void on_wait(std::function<void()> action) {
  std::lock_guard lock(mutex());
  machine().wait_actions.push_back(std::move(action));
}

std::vector<std::uint32_t> waits() {
  std::lock_guard lock(mutex());
  return machine().waits;
}

std::size_t armed_notifications() {
  std::lock_guard lock(mutex());
  // Notifications whose event has been destroyed are dropped before counting, so only watchers
  // that can still be signalled are counted.
  std::erase_if(machine().notifications, [](const Notification& n) { return n.event.expired(); });
  return machine().notifications.size();
}

std::size_t switch_to_thread_count() {
  std::lock_guard lock(mutex());
  return machine().switches;
}

void set_executable_path(std::filesystem::path path) {
  std::lock_guard lock(mutex());
  machine().executable = std::move(path);
}

}  // namespace fake

// --- registry -------------------------------------------------------------

namespace detail {
// Registry handles and events are logged on close, though not through enter(), so a close can
// never be scripted to fail.
void close_state(RegKeyState* state) noexcept {
  std::lock_guard lock(fake::mutex());
  fake::machine().calls.emplace_back("RegCloseKey");
  delete state;
}
void close_state(EventState* state) noexcept {
  std::lock_guard lock(fake::mutex());
  fake::machine().calls.emplace_back("CloseHandle/event");
  delete state;
}
}  // namespace detail

namespace {
// The handle keeps only a folded path, so every use looks the key up again; a key deleted after
// opening gives null here.
fake::StoredKey* stored_key(const RegKey& key) {
  if (!key) return nullptr;
  auto it = fake::machine().keys.find(key.get()->path);
  return it == fake::machine().keys.end() ? nullptr : &it->second;
}
}  // namespace

std::expected<RegKey, IoError> RegOpenKeyExW(RootKey root, std::u16string_view sub_key, std::uint32_t,
                                             std::uint32_t sam) {
  std::lock_guard lock(fake::mutex());
  if (auto code = fake::enter("RegOpenKeyExW")) return std::unexpected(IoError::from_os(*code));
  // Only the local-machine root exists in this fake; any other root gives ERROR_INVALID_HANDLE.
  if (root != RootKey::HKEY_LOCAL_MACHINE) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  auto path = fake::fold(fake::narrow(sub_key));
  if (!fake::machine().keys.contains(path)) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  // The requested access mask is stored with the handle and checked later by the query, set and
  // notify calls.
  return RegKey(new detail::RegKeyState{std::move(path), sam});
}

std::expected<RegKey, IoError> RegCreateKeyExW(RootKey root, std::u16string_view sub_key, std::uint32_t sam) {
  std::lock_guard lock(fake::mutex());
  if (auto code = fake::enter("RegCreateKeyExW")) return std::unexpected(IoError::from_os(*code));
  if (root != RootKey::HKEY_LOCAL_MACHINE) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  const auto path = fake::narrow(sub_key);
  // Creates every missing level of the path; an existing key is simply opened.
  fake::create_key_locked(path);
  return RegKey(new detail::RegKeyState{fake::fold(path), sam});
}

std::expected<RegValueInfo, IoError> RegQueryValueExW(const RegKey& key, std::u16string_view value_name,
                                                      std::span<std::uint8_t> data) {
  std::lock_guard lock(fake::mutex());
  if (auto code = fake::enter("RegQueryValueExW")) return std::unexpected(IoError::from_os(*code));
  if (!key) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  // Access is checked before the key is looked up, so a handle opened without query rights fails
  // even on a deleted key.
  if ((key.get()->sam & KEY_QUERY_VALUE) == 0) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  auto* stored = stored_key(key);
  if (stored == nullptr) return std::unexpected(IoError::from_os(ERROR_KEY_DELETED));
  auto it = stored->values.find(fake::fold(fake::narrow(value_name)));
  if (it == stored->values.end()) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  const auto& v = it->second;
  RegValueInfo info{v.type, static_cast<std::uint32_t>(v.data.size())};
  // An empty buffer is a size query: it returns the type and byte size without copying. Example:
  // for an 8-byte value, an empty buffer returns size 8, a 4-byte buffer gives ERROR_MORE_DATA,
  // and an 8-byte buffer receives the data.
  if (data.empty()) return info;
  if (data.size() < v.data.size()) return std::unexpected(IoError::from_os(ERROR_MORE_DATA));
  std::copy(v.data.begin(), v.data.end(), data.begin());
  return info;
}

std::expected<void, IoError> RegSetValueExW(const RegKey& key, std::u16string_view value_name, std::uint32_t type,
                                            std::span<const std::uint8_t> data) {
  std::lock_guard lock(fake::mutex());
  if (auto code = fake::enter("RegSetValueExW")) return std::unexpected(IoError::from_os(*code));
  if (!key) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  if ((key.get()->sam & KEY_SET_VALUE) == 0) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  auto* stored = stored_key(key);
  if (stored == nullptr) return std::unexpected(IoError::from_os(ERROR_KEY_DELETED));
  const auto name = fake::narrow(value_name);
  // The new bytes replace any earlier value of the same name, whatever its case.
  stored->values[fake::fold(name)] = fake::StoredValue{name, type, {data.begin(), data.end()}};
  fake::notify_change(key.get()->path);
  return {};
}

std::expected<void, IoError> RegNotifyChangeKeyValue(const RegKey& key, bool watch_subtree, std::uint32_t,
                                                     const Event& event, bool asynchronous) {
  std::lock_guard lock(fake::mutex());
  if (auto code = fake::enter("RegNotifyChangeKeyValue")) return std::unexpected(IoError::from_os(*code));
  if (!key) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  if ((key.get()->sam & KEY_NOTIFY) == 0) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  // Only asynchronous requests with an event are supported, since nothing can block here.
  if (!asynchronous || !event) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  // The notification keeps its own reference to the event's shared core, which expires once the
  // event is gone.
  fake::machine().notifications.push_back(fake::Notification{key.get()->path, watch_subtree, event.get()->core});
  return {};
}

// --- sync -----------------------------------------------------------------

std::expected<Event, IoError> CreateEventW(bool manual_reset, bool initial_state) {
  std::lock_guard lock(fake::mutex());
  if (auto code = fake::enter("CreateEventW")) return std::unexpected(IoError::from_os(*code));
  // The core is shared so that notifications can signal the event after this call returns.
  auto core = std::make_shared<detail::EventCore>(detail::EventCore{manual_reset, initial_state});
  return Event(new detail::EventState{std::move(core)});
}

std::expected<void, IoError> SetEvent(const Event& event) {
  std::lock_guard lock(fake::mutex());
  // Setting and resetting an event do not go through enter(): they are not logged and cannot be
  // made to fail.
  if (!event) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  event.get()->core->signalled = true;
  return {};
}

std::expected<void, IoError> ResetEvent(const Event& event) {
  std::lock_guard lock(fake::mutex());
  if (!event) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  event.get()->core->signalled = false;
  return {};
}

std::expected<std::uint32_t, IoError> WaitForSingleObject(const Event& event, std::uint32_t timeout_ms) {
  std::lock_guard lock(fake::mutex());
  if (auto code = fake::enter("WaitForSingleObject")) return std::unexpected(IoError::from_os(*code));
  if (!event) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  auto& core = *event.get()->core;
  // The timeout is recorded and one queued action runs only when the event is not already
  // signalled. A signalled event returns at once without consuming an action.
  if (!core.signalled) {
    auto& m = fake::machine();
    m.waits.push_back(timeout_ms);
    if (!m.wait_actions.empty()) {
      auto action = std::move(m.wait_actions.front());
      m.wait_actions.erase(m.wait_actions.begin());
      action();
    }
  }
  if (!core.signalled) return WAIT_TIMEOUT_RESULT;
  // An auto-reset event is consumed by a successful wait; a manual-reset event stays signalled.
  if (!core.manual_reset) core.signalled = false;
  return WAIT_OBJECT_0;
}

// The lock is released before yielding, so other threads can take the mutex while this one yields.
bool SwitchToThread() {
  {
    std::lock_guard lock(fake::mutex());
    ++fake::machine().switches;
  }
  std::this_thread::yield();
  return true;
}

}  // namespace platform
