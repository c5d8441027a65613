/*
 * Helpers for the adapter code: error conversion, UTF-16 decoding, the present network device set,
 * a device's hardware id, component-id comparison, and the LUID stored in a device's driver key.
 * get_device_luid opens the driver key and combines NetLuidIndex and *IfType into a NET_LUID
 * value. That value is what open_adapter and delete_adapter compare against, and what
 * interface_guid_text turns into the braced GUID text used in the device file path.
 */
#include "device_set.hpp"

#include <array>
#include <cstring>
#include <vector>

#include "platform/utf16.hpp"
#include "tap_windows/tap_adapter.hpp"

namespace tap_windows::detail {

using platform::IoError;

IoError win32_error(std::int32_t code) { return IoError::from_win32_hresult(code); }

// An error that carries an OS code is rebuilt through the HRESULT conversion; one without a code
// is returned unchanged.
IoError win32_error(const IoError& error) { return error.raw_os_error() ? win32_error(*error.raw_os_error()) : error; }

IoError own_error(platform::ErrorKind kind, std::string text) { return IoError::custom(kind, std::move(text)); }

IoError lone_surrogate_error() { return own_error(platform::ErrorKind::Other, "invalid utf-16: lone surrogate found"); }

// Every conversion failure is reported as a lone surrogate.
std::expected<std::string, IoError> decode_utf16(std::u16string_view text) {
  auto decoded = platform::utf16_to_utf8(text);
  if (!decoded) {
    return std::unexpected(lone_surrogate_error());
  }
  return std::move(*decoded);
}

std::expected<platform::DevInfoSet, IoError> open_device_set() {
  // Only devices present now are listed, so an adapter that is installed but absent is never
  // found.
  auto set = platform::SetupDiGetClassDevsW(&platform::GUID_DEVCLASS_NET, u"", platform::DIGCF_PRESENT);
  if (!set) {
    return std::unexpected(win32_error(set.error()));
  }
  return std::move(*set);
}

std::expected<std::string, IoError> get_hardware_id(const platform::DevInfoSet& set,
                                                    const platform::SpDevinfoData& device) {
  // The first call has no buffer, only to learn the size, so ERROR_INSUFFICIENT_BUFFER is the
  // expected failure. If the probe succeeds, the buffer stays empty and the result is an empty id.
  std::uint32_t required = 0;
  auto probe =
      platform::SetupDiGetDeviceRegistryPropertyW(set, device, platform::SPDRP_HARDWAREID, nullptr, {}, &required);
  if (!probe && probe.error().raw_os_error() != platform::ERROR_INSUFFICIENT_BUFFER) {
    return std::unexpected(win32_error(probe.error()));
  }
  std::vector<std::uint8_t> buffer(probe ? 0 : required);
  std::uint32_t written = 0;
  if (!buffer.empty()) {
    auto read = platform::SetupDiGetDeviceRegistryPropertyW(set, device, platform::SPDRP_HARDWAREID, nullptr, buffer,
                                                            &required);
    if (!read) {
      return std::unexpected(win32_error(read.error()));
    }
    // Bytes used are capped at the buffer size.
    written = std::min<std::uint32_t>(*read, static_cast<std::uint32_t>(buffer.size()));
  }
  // Pairs bytes low byte first, and a trailing odd byte is dropped. For example, bytes 't',0,'a',0
  // give u"ta". until_nul then keeps the first id of the multi-string.
  std::u16string units(written / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(buffer[2 * i] | buffer[2 * i + 1] << 8);
  }
  return decode_utf16(until_nul(units));
}

// Lengths must be equal, and only ASCII A to Z is folded, so "TAP0901" matches "tap0901" while
// other bytes must match exactly.
bool component_id_matches(std::string_view hardware_id, std::string_view component_id) {
  if (hardware_id.size() != component_id.size()) {
    return false;
  }
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < hardware_id.size(); ++i) {
    if (fold(hardware_id[i]) != fold(component_id[i])) {
      return false;
    }
  }
  return true;
}

std::expected<platform::RegKey, IoError> open_driver_key(const platform::DevInfoSet& set,
                                                         const platform::SpDevinfoData& device) {
  // Opens the driver key with query access, plus notify access for the change wait in adapter.cpp.
  auto key = platform::SetupDiOpenDevRegKey(set, device, platform::DICS_FLAG_GLOBAL, 0, platform::DIREG_DRV,
                                            platform::KEY_QUERY_VALUE | platform::KEY_NOTIFY);
  if (!key) {
    return std::unexpected(win32_error(key.error()));
  }
  return std::move(*key);
}

namespace {

// A REG_DWORD, or a REG_QWORD below 2^32.
std::expected<std::uint32_t, IoError> read_u32(const platform::RegKey& key, std::u16string_view name) {
  // Eight bytes fits either accepted type.
  std::array<std::uint8_t, 8> data{};
  auto info = platform::RegQueryValueExW(key, name, data);
  if (!info) {
    // Larger than the buffer is a size other than the two accepted ones.
    const auto code = info.error().raw_os_error() == platform::ERROR_MORE_DATA ? platform::ERROR_INVALID_DATA
                                                                               : *info.error().raw_os_error();
    return std::unexpected(win32_error(code));
  }
  // Type and size must agree. A REG_QWORD of 5 gives 5, while one of 2^32 or any other type or
  // size gives ERROR_INVALID_DATA.
  if (info->type == platform::REG_DWORD && info->size == 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, data.data(), 4);
    return value;
  }
  if (info->type == platform::REG_QWORD && info->size == 8) {
    std::uint64_t value = 0;
    std::memcpy(&value, data.data(), 8);
    if (value < (std::uint64_t{1} << 32)) {
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::unexpected(win32_error(platform::ERROR_INVALID_DATA));
}

}  // namespace

// Both values must be readable. A missing one fails the call, which the install wait treats as not
// yet written.
std::expected<std::uint64_t, IoError> read_luid_values(const platform::RegKey& key) {
  auto if_type = read_u32(key, u"*IfType");
  if (!if_type) {
    return std::unexpected(if_type.error());
  }
  auto index = read_u32(key, u"NetLuidIndex");
  if (!index) {
    return std::unexpected(index.error());
  }
  return platform::NetLuid::from_parts(*index, *if_type).value;
}

std::expected<std::uint64_t, IoError> get_device_luid(const platform::DevInfoSet& set,
                                                      const platform::SpDevinfoData& device) {
  auto key = open_driver_key(set, device);
  if (!key) {
    return std::unexpected(key.error());
  }
  return read_luid_values(*key);
}

// The braced upper-case GUID text that open_device_file places between the prefix and suffix.
std::expected<std::string, IoError> interface_guid_text(std::uint64_t luid) {
  auto guid = luid_to_guid(luid);
  if (!guid) {
    return std::unexpected(guid.error());
  }
  return guid_to_string(*guid);
}

}  // namespace tap_windows::detail
