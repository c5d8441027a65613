#pragma once
// The network interfaces of the calling thread's namespace as IP Helper
// sees them: each Linux link with an alias (its ifalias, else its name), a
// NET_LUID and a GUID. Links of installed devices take the device's LUID
// and NetCfgInstanceId; other links get LUID index 0x800000 + ifindex.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/guid.hpp"
#include "platform/iphlpapi.hpp"

namespace platform::host {

struct Interface {
  int ifindex = 0;
  std::string name;
  std::string alias;
  NetLuid luid;
  Guid guid;
  bool is_device = false;
};

// Errors are Win32 codes.
std::expected<std::vector<Interface>, std::int32_t> interfaces();
std::optional<Interface> interface_by_alias(const std::vector<Interface>& all, const std::string& alias);
std::optional<Interface> interface_by_luid(const std::vector<Interface>& all, NetLuid luid);
// Sets the alias of an interface (Linux ifalias). Errors are Win32 codes.
std::expected<void, std::int32_t> set_interface_alias(int ifindex, const std::string& alias);

// The Win32 code for a libnl error.
std::int32_t win32_from_nl(int nl_error);

}  // namespace platform::host
