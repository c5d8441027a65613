/*
 * Builds the IP Helper view of the namespace's links from libnl's link list and the installed
 * devices in the host registry, and maps libnl errors to Win32 codes. Each interfaces() call
 * re-reads both sources, so the lookups by alias and LUID work on a fresh snapshot the caller
 * passes in.
 */
#include "interfaces.hpp"

#include <linux/if_arp.h>
#include <netlink/errno.h>

#include "devices.hpp"
#include "netlink.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform::host {

namespace {
constexpr std::uint32_t kHostLinkIndexBase = 0x800000;
constexpr std::uint32_t kIfTypeOther = 1;
constexpr std::uint32_t kIfTypeLoopback = 24;

std::uint32_t if_type_of(const nl::Link& link) {
  if (link.arptype == ARPHRD_LOOPBACK) return kIfTypeLoopback;
  if (link.arptype == ARPHRD_ETHER) return devices::kIfTypeEthernet;
  return kIfTypeOther;
}
}  // namespace

std::int32_t win32_from_nl(int nl_error) {
  // libnl reports errors as negative values; taking the absolute value lets either sign map to the
  // same code.
  switch (nl_error < 0 ? -nl_error : nl_error) {
    case NLE_EXIST: return ERROR_OBJECT_ALREADY_EXISTS;
    case NLE_OBJ_NOTFOUND:
    case NLE_NOADDR:
    case NLE_NODEV: return ERROR_NOT_FOUND;
    case NLE_PERM: return ERROR_ACCESS_DENIED;
    case NLE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case NLE_INVAL:
    case NLE_RANGE: return ERROR_INVALID_PARAMETER;
    case NLE_BUSY: return ERROR_BUSY;
    default: return ERROR_GEN_FAILURE;
  }
}

std::expected<std::vector<Interface>, std::int32_t> interfaces() {
  auto links = nl::links();
  if (!links) return std::unexpected(win32_from_nl(links.error()));
  const auto devices = devices::installed();
  std::vector<Interface> out;
  for (const auto& link : *links) {
    Interface itf;
    itf.ifindex = link.index;
    itf.name = link.name;
    itf.alias = link.alias.empty() ? link.name : link.alias;
    bool matched = false;
    // Only links of kind "tun" are matched to devices, by Linux interface name; a tun link with no
    // device falls through to a host LUID.
    if (link.kind == "tun") {
      for (const auto& d : devices) {
        if (d.device.host_interface != link.name) continue;
        matched = true;
        // matched stays true, so such a link is left out of the result entirely instead of getting
        // a host LUID.
        if (!d.luid) break;  // its LUID values are not readable: not an interface yet
        itf.luid = *d.luid;
        itf.guid = d.guid;
        itf.is_device = true;
        out.push_back(itf);
        break;
      }
    }
    if (matched) continue;
    // ifindex 3 gives LUID index 0x800003.
    const auto index = kHostLinkIndexBase + static_cast<std::uint32_t>(link.index);
    itf.luid = NetLuid::from_parts(index, if_type_of(link));
    itf.guid = Guid{static_cast<std::uint32_t>(link.index), 0, 0, {0x51, 0x4C, 0, 0, 0, 0, 0, 0}};
    out.push_back(itf);
  }
  return out;
}

// Exact, case-sensitive match; the first interface with that alias wins.
std::optional<Interface> interface_by_alias(const std::vector<Interface>& all, const std::string& alias) {
  for (const auto& i : all) {
    if (i.alias == alias) return i;
  }
  return std::nullopt;
}

std::optional<Interface> interface_by_luid(const std::vector<Interface>& all, NetLuid luid) {
  for (const auto& i : all) {
    if (i.luid == luid) return i;
  }
  return std::nullopt;
}

std::expected<void, std::int32_t> set_interface_alias(int ifindex, const std::string& alias) {
  if (auto r = nl::set_alias(ifindex, alias); !r) return std::unexpected(win32_from_nl(r.error()));
  return {};
}

}  // namespace platform::host
