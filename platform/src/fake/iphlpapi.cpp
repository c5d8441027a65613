/*
 * Emulates the IP helper calls over the machine's interface list and unicast address table, plus
 * test hooks that read and edit them. Each public function takes the fake's recursive mutex. The
 * emulated calls first pass through enter(), so they are logged and can be scripted to fail.
 * Interfaces are found by LUID or by alias with a linear scan. Address rows are matched by
 * interface, family and address bytes only.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <span>

#include "platform/iphlpapi.hpp"
#include "platform/win32_error_codes.hpp"
#include "state.hpp"

namespace platform {
namespace fake {

std::optional<InterfaceInfo> interface_info(NetLuid luid) {
  std::lock_guard lock(mutex());
  auto* iface = find_interface(luid);
  if (iface == nullptr) return std::nullopt;
  // Counts the open device files by scanning the descriptor-to-LUID map, so the number falls as
  // soon as a FileHandle is reset.
  int open = 0;
  for (const auto& [fd, owner] : machine().files) {
    if (owner == luid) ++open;
  }
  return InterfaceInfo{iface->luid, iface->guid, iface->alias, iface->mac, iface->mtu, iface->media_status, open};
}

void set_alias(NetLuid luid, std::u16string alias) {
  std::lock_guard lock(mutex());
  // An unknown LUID is ignored silently; set_mac below behaves the same way.
  if (auto* iface = find_interface(luid)) iface->alias = std::move(alias);
}

void set_mac(NetLuid luid, std::array<std::uint8_t, 6> mac) {
  std::lock_guard lock(mutex());
  if (auto* iface = find_interface(luid)) iface->mac = mac;
}

std::vector<MibUnicastIpAddressRow> addresses() {
  std::lock_guard lock(mutex());
  return machine().addresses;
}

namespace {
// Starts from the defaults of InitializeUnicastIpAddressEntry and then sets family, address,
// interface and prefix length. The target span is picked by family and the source array size
// matches it. Unlike CreateUnicastIpAddressEntry, this hook does not check that the interface
// exists or that the row is new.
void add_row(NetLuid luid, std::uint16_t family, std::span<const std::uint8_t> address, std::uint8_t prefix_length) {
  std::lock_guard lock(mutex());
  MibUnicastIpAddressRow row{};
  InitializeUnicastIpAddressEntry(row);
  row.address.family = family;
  const auto target =
      family == AF_INET_FAMILY ? std::span<std::uint8_t>(row.address.ipv4) : std::span<std::uint8_t>(row.address.ipv6);
  std::copy(address.begin(), address.end(), target.begin());
  row.interface_luid = luid;
  row.on_link_prefix_length = prefix_length;
  machine().addresses.push_back(row);
}
}  // namespace

void add_address(NetLuid luid, std::array<std::uint8_t, 4> ipv4, std::uint8_t prefix_length) {
  add_row(luid, AF_INET_FAMILY, ipv4, prefix_length);
}

void add_address_v6(NetLuid luid, std::array<std::uint8_t, 16> ipv6, std::uint8_t prefix_length) {
  add_row(luid, AF_INET6_FAMILY, ipv6, prefix_length);
}

}  // namespace fake

using fake::enter;
using fake::machine;

std::expected<NetLuid, IoError> ConvertInterfaceAliasToLuid(std::u16string_view alias) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("ConvertInterfaceAliasToLuid")) return std::unexpected(IoError::from_os(*code));
  // Returns the first interface whose alias is exactly equal; the comparison is case-sensitive. An
  // unknown alias gives ERROR_INVALID_PARAMETER.
  for (const auto& iface : machine().interfaces) {
    if (iface.alias == alias) return iface.luid;
  }
  return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
}

std::expected<std::u16string, IoError> ConvertInterfaceLuidToAlias(NetLuid luid, std::size_t buffer_units) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("ConvertInterfaceLuidToAlias")) return std::unexpected(IoError::from_os(*code));
  auto* iface = fake::find_interface(luid);
  if (iface == nullptr) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  // The buffer must hold the alias plus a terminating null. Example: "Ethernet 2" has 10 units and
  // needs buffer_units of at least 11; 10 gives ERROR_NOT_ENOUGH_MEMORY.
  if (iface->alias.size() + 1 > buffer_units) return std::unexpected(IoError::from_os(ERROR_NOT_ENOUGH_MEMORY));
  return iface->alias;
}

std::expected<Guid, IoError> ConvertInterfaceLuidToGuid(NetLuid luid) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("ConvertInterfaceLuidToGuid")) return std::unexpected(IoError::from_os(*code));
  auto* iface = fake::find_interface(luid);
  if (iface == nullptr) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  return iface->guid;
}

std::expected<std::vector<MibUnicastIpAddressRow>, IoError> GetUnicastIpAddressTable(std::uint16_t family) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("GetUnicastIpAddressTable")) return std::unexpected(IoError::from_os(*code));
  std::vector<MibUnicastIpAddressRow> rows;
  for (const auto& row : machine().addresses) {
    // AF_UNSPEC_FAMILY selects rows of both families. Rows keep their table order.
    if (family == AF_UNSPEC_FAMILY || row.address.family == family) rows.push_back(row);
  }
  // A filter that matches nothing is reported as ERROR_NOT_FOUND, not as an empty table.
  if (rows.empty()) return std::unexpected(IoError::from_os(ERROR_NOT_FOUND));
  return rows;
}

namespace {
bool same_address(const MibUnicastIpAddressRow& a, const MibUnicastIpAddressRow& b) {
  // Prefix length and every other field are ignored. The family decides whether the IPv4 or the
  // IPv6 bytes are compared.
  return a.interface_luid == b.interface_luid && a.address.family == b.address.family &&
         (a.address.family == AF_INET_FAMILY ? a.address.ipv4 == b.address.ipv4 : a.address.ipv6 == b.address.ipv6);
}
}  // namespace

std::expected<void, IoError> DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("DeleteUnicastIpAddressEntry")) return std::unexpected(IoError::from_os(*code));
  auto& list = machine().addresses;
  // Only the first matching row is removed, so a duplicate seeded by add_row survives one delete.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return same_address(r, row); });
  if (it == list.end()) return std::unexpected(IoError::from_os(ERROR_NOT_FOUND));
  list.erase(it);
  return {};
}

std::expected<void, IoError> CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row) {
  std::lock_guard lock(fake::mutex());
  if (auto code = enter("CreateUnicastIpAddressEntry")) return std::unexpected(IoError::from_os(*code));
  if (fake::find_interface(row.interface_luid) == nullptr) return std::unexpected(IoError::from_os(ERROR_NOT_FOUND));
  // Only IPv4 rows with a prefix of at most 32 can be created. IPv6 rows can only be seeded
  // through add_address_v6.
  if (row.address.family != AF_INET_FAMILY || row.on_link_prefix_length > 32) {
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  }
  auto& list = machine().addresses;
  // A row that differs only in prefix length still counts as existing.
  if (std::any_of(list.begin(), list.end(), [&](const auto& r) { return same_address(r, row); })) {
    return std::unexpected(IoError::from_os(ERROR_OBJECT_ALREADY_EXISTS));
  }
  list.push_back(row);
  return {};
}

// Forwards to the host inet_addr, which returns the address in network byte order.
std::uint32_t inet_addr(const char* text) { return ::inet_addr(text); }

}  // namespace platform
