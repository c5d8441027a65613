#pragma once
// IP Helper: interface identifiers and the unicast IP address table.
// A failure is an IoError carrying the Win32 code (NETIO_STATUS).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/guid.hpp"
#include "platform/io_error.hpp"

namespace platform {

// NET_LUID: bits 24..47 the interface's NetLuidIndex, bits 48..63 its IfType.
struct NetLuid {
  std::uint64_t value = 0;

  static constexpr NetLuid from_parts(std::uint32_t net_luid_index, std::uint32_t if_type) {
    return NetLuid{(static_cast<std::uint64_t>(if_type & 0xFFFFu) << 48) |
                   (static_cast<std::uint64_t>(net_luid_index & 0xFFFFFFu) << 24)};
  }
  constexpr std::uint32_t net_luid_index() const { return static_cast<std::uint32_t>((value >> 24) & 0xFFFFFFu); }
  constexpr std::uint16_t if_type() const { return static_cast<std::uint16_t>(value >> 48); }

  friend constexpr bool operator==(NetLuid, NetLuid) = default;
};

inline constexpr std::uint16_t AF_UNSPEC_FAMILY = 0;
inline constexpr std::uint16_t AF_INET_FAMILY = 2;
inline constexpr std::uint16_t AF_INET6_FAMILY = 23;

// Alias buffer size of ConvertInterfaceLuidToAlias: IF_MAX_STRING_SIZE + 1.
inline constexpr std::size_t NDIS_IF_MAX_STRING_SIZE = 256;

// SOCKADDR_INET, reduced to what the table carries.
struct SockaddrInet {
  std::uint16_t family = AF_UNSPEC_FAMILY;
  std::uint16_t port = 0;               // network byte order
  std::array<std::uint8_t, 4> ipv4{};   // AF_INET: the address, first byte first
  std::array<std::uint8_t, 16> ipv6{};  // AF_INET6
  std::uint32_t scope_id = 0;

  friend bool operator==(const SockaddrInet&, const SockaddrInet&) = default;
};

inline constexpr std::uint32_t IpPrefixOriginUnchanged = 16;
inline constexpr std::uint32_t IpSuffixOriginUnchanged = 16;

// MIB_UNICASTIPADDRESS_ROW.
struct MibUnicastIpAddressRow {
  SockaddrInet address;
  NetLuid interface_luid;
  std::uint32_t interface_index = 0;
  std::uint32_t prefix_origin = 0;
  std::uint32_t suffix_origin = 0;
  std::uint32_t valid_lifetime = 0;
  std::uint32_t preferred_lifetime = 0;
  std::uint8_t on_link_prefix_length = 0;
  bool skip_as_source = false;
  std::uint32_t dad_state = 0;
  std::uint32_t scope_id = 0;
  std::int64_t creation_time_stamp = 0;

  friend bool operator==(const MibUnicastIpAddressRow&, const MibUnicastIpAddressRow&) = default;
};

// ConvertInterfaceAliasToLuid: the LUID of the interface whose alias equals
// `alias` exactly; ERROR_INVALID_PARAMETER when no interface has it.
std::expected<NetLuid, IoError> ConvertInterfaceAliasToLuid(std::u16string_view alias);

// ConvertInterfaceLuidToAlias into a buffer of `buffer_units` UTF-16 units:
// the alias as stored (not validated), without its NUL.
// ERROR_NOT_ENOUGH_MEMORY when alias and NUL do not fit;
// ERROR_FILE_NOT_FOUND for an unknown LUID.
std::expected<std::u16string, IoError> ConvertInterfaceLuidToAlias(NetLuid luid, std::size_t buffer_units);

// ConvertInterfaceLuidToGuid: the interface GUID (the device's
// NetCfgInstanceId); ERROR_FILE_NOT_FOUND for an unknown LUID.
std::expected<Guid, IoError> ConvertInterfaceLuidToGuid(NetLuid luid);

// GetUnicastIpAddressTable for AF_INET_FAMILY, AF_INET6_FAMILY or
// AF_UNSPEC_FAMILY (both): every address of every interface. An empty table
// is ERROR_NOT_FOUND.
std::expected<std::vector<MibUnicastIpAddressRow>, IoError> GetUnicastIpAddressTable(std::uint16_t family);

// DeleteUnicastIpAddressEntry: removes the row's address (matched by address
// and interface LUID); ERROR_NOT_FOUND when it is not there.
std::expected<void, IoError> DeleteUnicastIpAddressEntry(const MibUnicastIpAddressRow& row);

// InitializeUnicastIpAddressEntry: the defaults Windows writes into a row:
// origins "unchanged", both lifetimes infinite, on-link prefix length 255
// (unset); every other field is left as it was.
inline void InitializeUnicastIpAddressEntry(MibUnicastIpAddressRow& row) {
  row.prefix_origin = IpPrefixOriginUnchanged;
  row.suffix_origin = IpSuffixOriginUnchanged;
  row.valid_lifetime = 0xFFFFFFFFu;
  row.preferred_lifetime = 0xFFFFFFFFu;
  row.on_link_prefix_length = 0xFF;
  row.skip_as_source = false;
}

// CreateUnicastIpAddressEntry: adds the row's address with its on-link prefix
// length to the interface named by `interface_luid`. ERROR_OBJECT_ALREADY_EXISTS
// (5010) when the interface already has that address; ERROR_NOT_FOUND for an
// unknown interface; ERROR_INVALID_PARAMETER for a prefix length above 32.
std::expected<void, IoError> CreateUnicastIpAddressEntry(const MibUnicastIpAddressRow& row);

// Winsock's inet_addr: the address in network byte order, INADDR_NONE
// (0xFFFFFFFF) when the text is not an IPv4 address.
inline constexpr std::uint32_t INADDR_NONE_VALUE = 0xFFFFFFFFu;
std::uint32_t inet_addr(const char* text);

}  // namespace platform
