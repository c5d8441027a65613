/*
 * Sets up a TAP adapter's link: it marks the media connected through a driver ioctl, replaces the
 * adapter's IPv4 unicast addresses and turns off DHCP in the adapter's Tcpip interface registry
 * key. set_ipv4_address first deletes each IPv4 row whose LUID is the adapter's. It then parses
 * the dotted text with inet_addr, creates the new row with a prefix length taken from the mask,
 * and calls disable_dhcp last. A disable_dhcp failure is only logged. disable_dhcp turns the LUID
 * into the braced interface GUID text and writes EnableDHCP there as a zero DWORD.
 */
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "device_set.hpp"
#include "platform/iphlpapi.hpp"
#include "platform/registry.hpp"
#include "platform/utf16.hpp"
#include "tap_windows/driver_interface.hpp"
#include "tap_windows/iface.hpp"

namespace tap_windows {

using detail::win32_error;
using platform::IoError;

namespace {
// The braced GUID text is appended straight after this; the trailing backslash is what joins the
// two into one key path.
constexpr std::string_view kTcpipInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
}  // namespace

std::uint8_t prefix_length(Ipv4 mask) {
  std::uint32_t bits = static_cast<std::uint32_t>(mask[0]) << 24 | static_cast<std::uint32_t>(mask[1]) << 16 |
                       static_cast<std::uint32_t>(mask[2]) << 8 | mask[3];
  std::uint8_t length = 0;
  while (length < 32 && (bits & 0x80000000u) != 0) {
    ++length;
    bits <<= 1;
  }
  return length;
}

IoResult set_media_connected(const TapAdapter& adapter) {
  auto r = tap_ioctl_u32(adapter.handle, TAP_WIN_IOCTL_SET_MEDIA_STATUS, 1);
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

IoResult set_ipv4_address(const TapAdapter& adapter, Ipv4 ip_address, Ipv4 ip_mask) {
  const platform::NetLuid luid{adapter.luid};
  // If the table can't be read, nothing is deleted and the new address is still added. Failed
  // deletions are ignored.
  if (auto table = platform::GetUnicastIpAddressTable(platform::AF_INET_FAMILY)) {
    for (const auto& row : *table) {
      if (row.interface_luid == luid) {
        (void)platform::DeleteUnicastIpAddressEntry(row);
      }
    }
  }

  platform::MibUnicastIpAddressRow row{};
  platform::InitializeUnicastIpAddressEntry(row);

  const auto text = fmt::format("{}.{}.{}.{}", ip_address[0], ip_address[1], ip_address[2], ip_address[3]);
  const std::uint32_t parsed = platform::inet_addr(text.c_str());
  if (parsed == platform::INADDR_NONE_VALUE) {
    return std::unexpected(
        IoError::custom(platform::ErrorKind::Other, fmt::format("The ip_address {} is invalid", text)));
  }
  row.address.family = platform::AF_INET_FAMILY;
  row.address.port = 0;
  std::memcpy(row.address.ipv4.data(), &parsed, 4);  // network byte order, as stored
  row.interface_luid = luid;
  row.on_link_prefix_length = prefix_length(ip_mask);

  if (auto created = platform::CreateUnicastIpAddressEntry(row); !created) {
    return std::unexpected(win32_error(created.error()));
  }

  // This is reached only once the new row exists. A DHCP failure becomes a warning, and the call
  // still succeeds.
  if (auto dhcp = disable_dhcp(adapter.luid); !dhcp) {
    base::log::warn("tap_windows::iface",
                    "Failed to disable DHCP for the TAP device, you might need the network identification to "
                    "complete to use things like `Set-NetConnectionProfile`: {}",
                    dhcp.error().display());
  }
  return {};
}

IoResult disable_dhcp(std::uint64_t luid) {
  auto text = detail::interface_guid_text(luid);
  if (!text) {
    return std::unexpected(text.error());
  }
  const auto path = platform::utf8_to_utf16(std::string(kTcpipInterfacesKey) + *text);
  auto key = platform::RegOpenKeyExW(platform::RootKey::HKEY_LOCAL_MACHINE, path, 0, platform::KEY_WRITE);
  if (!key) {
    return std::unexpected(win32_error(key.error()));
  }
  // Four zero bytes are the REG_DWORD value 0.
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  auto set = platform::RegSetValueExW(*key, u"EnableDHCP", platform::REG_DWORD, zero);
  // The key is closed before the write result is checked, so it is closed on both paths.
  key->reset();
  if (!set) {
    return std::unexpected(win32_error(set.error()));
  }
  return {};
}

}  // namespace tap_windows
