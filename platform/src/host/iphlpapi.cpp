// IP Helper over rtnetlink: interfaces from interfaces.hpp, addresses from
// the kernel's address table of the calling thread's namespace.

#include "platform/iphlpapi.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "interfaces.hpp"
#include "netlink.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform {

namespace {
constexpr std::uint32_t kIpPrefixOriginManual = 1;
constexpr std::uint32_t kIpPrefixOriginDhcp = 3;
constexpr std::uint32_t kIpSuffixOriginManual = 1;
constexpr std::uint32_t kIpSuffixOriginLinkLayer = 4;
constexpr std::uint32_t kIpDadStateTentative = 1;
constexpr std::uint32_t kIpDadStatePreferred = 4;
constexpr unsigned kIfaFlagTentative = 0x40;  // IFA_F_TENTATIVE
constexpr unsigned kIfaFlagPermanent = 0x80;  // IFA_F_PERMANENT

// Any family other than AF_INET maps to the IPv6 code.
std::uint16_t family_code(int linux_family) { return linux_family == AF_INET ? AF_INET_FAMILY : AF_INET6_FAMILY; }
}  // namespace

std::expected<NetLuid, IoError> ConvertInterfaceAliasToLuid(std::u16string_view alias) {
  auto text = from_utf16(alias);
  if (!text) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  auto all = host::interfaces();
  if (!all) return std::unexpected(IoError::from_os(all.error()));
  auto found = host::interface_by_alias(*all, *text);
  // An unknown alias is reported as ERROR_INVALID_PARAMETER, whereas the LUID lookups below report
  // ERROR_FILE_NOT_FOUND.
  if (!found) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  return found->luid;
}

std::expected<std::u16string, IoError> ConvertInterfaceLuidToAlias(NetLuid luid, std::size_t buffer_units) {
  auto all = host::interfaces();
  if (!all) return std::unexpected(IoError::from_os(all.error()));
  auto found = host::interface_by_luid(*all, luid);
  if (!found) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  std::u16string alias = to_utf16(found->alias);
  // buffer_units counts the terminating NUL: a four-unit alias needs five units.
  if (alias.size() + 1 > buffer_units) return std::unexpected(IoError::from_os(ERROR_NOT_ENOUGH_MEMORY));
  return alias;
}

std::expected<Guid, IoError> ConvertInterfaceLuidToGuid(NetLuid luid) {
  auto all = host::interfaces();
  if (!all) return std::unexpected(IoError::from_os(all.error()));
  auto found = host::interface_by_luid(*all, luid);
  if (!found) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  return found->guid;
}

std::expected<std::vector<MibUnicastIpAddressRow>, IoError> GetUnicastIpAddressTable(std::uint16_t family) {
  int linux_family = AF_UNSPEC;
  if (family == AF_INET_FAMILY) {
    linux_family = AF_INET;
  } else if (family == AF_INET6_FAMILY) {
    linux_family = AF_INET6;
  } else if (family != AF_UNSPEC_FAMILY) {
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  }
  auto all = host::interfaces();
  if (!all) return std::unexpected(IoError::from_os(all.error()));
  auto addrs = host::nl::addresses(linux_family);
  if (!addrs) return std::unexpected(IoError::from_os(host::win32_from_nl(addrs.error())));
  std::vector<MibUnicastIpAddressRow> rows;
  for (const auto& a : *addrs) {
    auto itf = std::find_if(all->begin(), all->end(), [&](const host::Interface& i) { return i.ifindex == a.ifindex; });
    // Addresses on links missing from the interface list, such as device links whose LUID is
    // unreadable, are skipped.
    if (itf == all->end()) continue;
    MibUnicastIpAddressRow row;
    row.address.family = family_code(a.family);
    if (a.family == AF_INET) {
      std::copy_n(a.bytes.begin(), 4, row.address.ipv4.begin());
    } else {
      row.address.ipv6 = a.bytes;
    }
    row.interface_luid = itf->luid;
    row.interface_index = static_cast<std::uint32_t>(a.ifindex);
    const bool permanent = (a.flags & kIfaFlagPermanent) != 0;
    // Kernel-permanent addresses are reported as manual; all others as DHCP prefix with link-layer
    // suffix.
    row.prefix_origin = permanent ? kIpPrefixOriginManual : kIpPrefixOriginDhcp;
    row.suffix_origin = permanent ? kIpSuffixOriginManual : kIpSuffixOriginLinkLayer;
    row.valid_lifetime = a.valid_lifetime;
    row.preferred_lifetime = a.preferred_lifetime;
    row.on_link_prefix_length = static_cast<std::uint8_t>(a.prefix_length);
    row.dad_state = (a.flags & kIfaFlagTentative) != 0 ? kIpDadStateTentative : kIpDadStatePreferred;
    rows.push_back(row);
  }
  // An empty table is an error, ERROR_NOT_FOUND, even when the query itself succeeded.
  if (rows.empty()) return std::unexpected(IoError::from_os(ERROR_NOT_FOUND));
  return rows;
}

namespace {
// Builds the address to look for from a row, resolving the row's LUID to a Linux ifindex through a
// fresh interface list; the prefix length is left to the caller.
std::expected<host::nl::Address, IoError> to_host(const MibUnicastIpAddressRow& row) {
  host::nl::Address a;
  if (row.address.family == AF_INET_FAMILY) {
    a.family = AF_INET;
    std::copy_n(row.address.ipv4.begin(), 4, a.bytes.begin());
  } else if (row.address.family == AF_INET6_FAMILY) {
    a.family = AF_INET6;
    a.bytes = row.address.ipv6;
  } else {
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  }
  auto all = host::interfaces();
  if (!all) return std::unexpected(IoError::from_os(all.error()));
  auto itf = host::interface_by_luid(*all, row.interface_luid);
  if (!itf) return std::unexpected(IoError::from_os(ERROR_NOT_FOUND));
  a.ifindex = itf->ifindex;
  return a;
}
}  // namespace

std::expected<void, IoError> DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  auto wanted = to_host(row);
  if (!wanted) return std::unexpected(wanted.error());
  auto addrs = host::nl::addresses(wanted->family);
  if (!addrs) return std::unexpected(IoError::from_os(host::win32_from_nl(addrs.error())));
  const std::size_t len = wanted->family == AF_INET ? 4 : 16;
  for (const auto& a : *addrs) {
    if (a.ifindex != wanted->ifindex ||
        !std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<long>(len), wanted->bytes.begin())) {
      continue;
    }
    // The kernel matches the prefix length too: delete the entry as it is.
    if (auto r = host::nl::delete_address(a); !r)
      return std::unexpected(IoError::from_os(host::win32_from_nl(r.error())));
    return {};
  }
  return std::unexpected(IoError::from_os(ERROR_NOT_FOUND));
}

std::expected<void, IoError> CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  auto a = to_host(row);
  if (!a) return std::unexpected(a.error());
  const unsigned max_prefix = a->family == AF_INET ? 32 : 128;
  // The prefix length is checked against the family: 33 is refused for IPv4 but allowed for IPv6.
  if (row.on_link_prefix_length > max_prefix) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  a->prefix_length = row.on_link_prefix_length;
  if (auto r = host::nl::add_address(*a); !r) return std::unexpected(IoError::from_os(host::win32_from_nl(r.error())));
  return {};
}

// Forwards to the C library, which returns the address in network byte order.
std::uint32_t inet_addr(const char* text) { return ::inet_addr(text); }

}  // namespace platform
