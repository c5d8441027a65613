// The registry over the state root's file tree (registry_store).

#include "platform/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unique_fd.hpp"
#include "event_state.hpp"
#include "platform/io_error.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "registry_store.hpp"

namespace platform {

namespace detail {
// Per-handle state behind a RegKey: the key's directory, the access mask given at open, and the
// change watches armed on it. Access is checked against sam on each call rather than at open, so a
// handle opened without KEY_SET_VALUE still opens, but RegSetValueExW on it fails with
// ERROR_ACCESS_DENIED.
struct RegKeyState {
  std::filesystem::path dir;
  std::uint32_t sam = 0;
  // Guards watches only, since several threads may arm notifications on the same key at once; dir
  // and sam are set before the handle is returned and never change after that.
  std::mutex mutex;
  // Each watch owns a thread and lives until the state is freed, so every RegNotifyChangeKeyValue
  // call adds one more entry until the key is closed.
  std::vector<std::unique_ptr<host::reg::ChangeWatch>> watches;
};

// Deleting the state destroys every watch, and each watch's destructor cancels and joins its
// thread.
void close_state(RegKeyState* state) noexcept { delete state; }
}  // namespace detail

namespace {

// ENOENT becomes ERROR_FILE_NOT_FOUND here so that a missing key or value reads as not found;
// every other errno goes through the shared mapping.
std::int32_t from_errno(int err) {
  if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
  return win32_from_errno(err);
}

// Only HKEY_LOCAL_MACHINE has a directory; any other root yields nullptr, which resolve turns into
// ERROR_INVALID_HANDLE.
const char* hive_name(RootKey root) {
  switch (root) {
    case RootKey::HKEY_LOCAL_MACHINE: return "HKLM";
  }
  return nullptr;
}

std::expected<std::filesystem::path, IoError> resolve(RootKey root, std::u16string_view sub_key) {
  const char* hive = hive_name(root);
  if (hive == nullptr) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  auto path = from_utf16(sub_key);
  if (!path) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  // An empty sub key names the hive itself and skips validation. A non-empty one with an empty
  // component, such as "Software\\" or "\\Software", is refused here rather than quietly collapsed
  // by key_dir.
  if (!path->empty() && !host::reg::valid_subkey(*path))
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  return host::reg::key_dir(hive, *path);
}

// Value names are stored and compared as UTF-8 text, so a name holding a NUL is refused; an empty
// name is allowed.
std::expected<std::string, IoError> value_name(std::u16string_view name) {
  auto text = from_utf16(name);
  if (!text || text->find('\0') != std::string::npos) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  return *text;
}

}  // namespace

std::expected<RegKey, IoError> RegOpenKeyExW(RootKey root, std::u16string_view sub_key, std::uint32_t /*options*/,
                                             std::uint32_t sam) {
  auto dir = resolve(root, sub_key);
  if (!dir) return std::unexpected(dir.error());
  // Opening never creates anything: a missing directory is ERROR_FILE_NOT_FOUND.
  if (!host::reg::key_exists(*dir)) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  auto* state = new detail::RegKeyState();
  state->dir = std::move(*dir);
  state->sam = sam;
  return RegKey(state);
}

std::expected<RegKey, IoError> RegCreateKeyExW(RootKey root, std::u16string_view sub_key, std::uint32_t sam) {
  auto dir = resolve(root, sub_key);
  if (!dir) return std::unexpected(dir.error());
  // create_key also makes missing parents, so "A\\B\\C" can be created when only the hive exists.
  if (int err = host::reg::create_key(*dir); err != 0) return std::unexpected(IoError::from_os(from_errno(err)));
  auto* state = new detail::RegKeyState();
  state->dir = std::move(*dir);
  state->sam = sam;
  return RegKey(state);
}

std::expected<RegValueInfo, IoError> RegQueryValueExW(const RegKey& key, std::u16string_view value_name_w,
                                                      std::span<std::uint8_t> data) {
  if (!key) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  if ((key.get()->sam & KEY_QUERY_VALUE) == 0) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  auto name = value_name(value_name_w);
  if (!name) return std::unexpected(name.error());
  auto value = host::reg::query_value(key.get()->dir, *name);
  if (!value) return std::unexpected(IoError::from_os(from_errno(value.error())));
  RegValueInfo info{value->type, static_cast<std::uint32_t>(value->data.size())};
  // An empty buffer asks for type and size only; for an 8-byte value this returns {type, 8} and
  // copies nothing.
  if (data.empty()) return info;
  // A buffer shorter than the value copies nothing and fails with ERROR_MORE_DATA, e.g. 4 bytes
  // offered for an 8-byte QWORD; the caller retries with the size from a size query.
  if (data.size() < value->data.size()) return std::unexpected(IoError::from_os(ERROR_MORE_DATA));
  // The guard keeps memcpy from being called with an empty vector's pointer when the value has no
  // data.
  if (!value->data.empty()) std::memcpy(data.data(), value->data.data(), value->data.size());
  return info;
}

std::expected<void, IoError> RegSetValueExW(const RegKey& key, std::u16string_view value_name_w, std::uint32_t type,
                                            std::span<const std::uint8_t> data) {
  if (!key) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  if ((key.get()->sam & KEY_SET_VALUE) == 0) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  auto name = value_name(value_name_w);
  if (!name) return std::unexpected(name.error());
  host::reg::Value value{std::move(*name), type, std::vector<std::uint8_t>(data.begin(), data.end())};
  if (int err = host::reg::set_value(key.get()->dir, value); err != 0) {
    // The key was deleted while open.
    if (err == ENOENT) return std::unexpected(IoError::from_os(ERROR_KEY_DELETED));
    return std::unexpected(IoError::from_os(from_errno(err)));
  }
  return {};
}

std::expected<void, IoError> RegNotifyChangeKeyValue(const RegKey& key, bool watch_subtree, std::uint32_t /*filter*/,
                                                     const Event& event, bool asynchronous) {
  if (!key) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  if ((key.get()->sam & KEY_NOTIFY) == 0) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  // Only asynchronous notification through an event is handled; a synchronous request or an absent
  // event is ERROR_INVALID_PARAMETER.
  if (!asynchronous || !event) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  // The watch keeps its own descriptor of the event: the caller may close
  // the event before the key.
  int fd = ::fcntl(event.get()->fd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_os(win32_from_errno(errno)));
  // The descriptor sits in a shared_ptr because std::function needs a copyable callable and
  // UniqueFd is move-only; the duplicate closes when the watch's callback is destroyed.
  auto owned = std::make_shared<base::UniqueFd>(fd);
  auto watch =
      host::reg::ChangeWatch::start(key.get()->dir, watch_subtree, [owned] { host::signal_event_fd(owned->get()); });
  if (!watch) return std::unexpected(IoError::from_os(from_errno(watch.error())));
  // The lock is taken only for the push, after the watch thread is already running.
  std::lock_guard lock(key.get()->mutex);
  key.get()->watches.push_back(std::move(*watch));
  return {};
}

}  // namespace platform
