#pragma once
// The registry: keys under HKEY_LOCAL_MACHINE, values, change notification.
// Names and paths are UTF-16 ("\\"-separated paths, names compared without
// regard to ASCII case, as Windows does). A failure is an IoError carrying
// the Win32 code.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "platform/handle.hpp"
#include "platform/io_error.hpp"
#include "platform/sync.hpp"

namespace platform {

namespace detail {
struct RegKeyState;
void close_state(RegKeyState* state) noexcept;  // RegCloseKey
}  // namespace detail

// An open key (HKEY); closed when dropped.
using RegKey = UniqueHandle<detail::RegKeyState>;

enum class RootKey : std::uint32_t {
  HKEY_LOCAL_MACHINE = 0x80000002u,
};

// Access masks.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// Value types.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// Notification filters.
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr std::uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;

// RegOpenKeyExW: opens an existing key (never creates it). ERROR_FILE_NOT_FOUND
// when the key does not exist; ERROR_ACCESS_DENIED when `sam` is refused.
std::expected<RegKey, IoError> RegOpenKeyExW(RootKey root, std::u16string_view sub_key, std::uint32_t options,
                                             std::uint32_t sam);

// RegCreateKeyExW: opens the key, creating it and its missing parents.
std::expected<RegKey, IoError> RegCreateKeyExW(RootKey root, std::u16string_view sub_key, std::uint32_t sam);

struct RegValueInfo {
  std::uint32_t type = REG_NONE;
  std::uint32_t size = 0;  // bytes of data
};

// RegQueryValueExW into `data`: the value's type and size. ERROR_FILE_NOT_FOUND
// for a missing value; ERROR_MORE_DATA when `data` is too small (nothing
// copied); an empty `data` span asks for type and size only (no error);
// ERROR_ACCESS_DENIED without KEY_QUERY_VALUE.
std::expected<RegValueInfo, IoError> RegQueryValueExW(const RegKey& key, std::u16string_view value_name,
                                                      std::span<std::uint8_t> data);

// RegSetValueExW: creates or replaces the value. ERROR_ACCESS_DENIED without
// KEY_SET_VALUE.
std::expected<void, IoError> RegSetValueExW(const RegKey& key, std::u16string_view value_name, std::uint32_t type,
                                            std::span<const std::uint8_t> data);

// RegNotifyChangeKeyValue. Asynchronous (the only form used): returns at once
// and signals `event` on the next change of the key (and of its subkeys when
// `watch_subtree`) matching `filter`; a value created or deleted counts as a
// name change here, also when another process makes it. ERROR_ACCESS_DENIED
// without KEY_NOTIFY; ERROR_INVALID_PARAMETER when asynchronous without event.
std::expected<void, IoError> RegNotifyChangeKeyValue(const RegKey& key, bool watch_subtree, std::uint32_t filter,
                                                     const Event& event, bool asynchronous);

}  // namespace platform
