// Scenarios on the host implementation: a real TAP device in a namespace of
// the test's own, the stand-in programs and the driver package.

#include <gtest/gtest.h>

#include <array>

#include "platform/iphlpapi.hpp"
#include "platform/registry.hpp"
#include "platform/setupapi.hpp"
#include "platform/tap_device.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "platform_testing/host_scenario.hpp"

namespace platform::host::testing {
namespace {

using namespace platform::testing;

// Encodes the string as little-endian UTF-16 bytes followed by two zero code units, which end both
// the one string and the list; u"ab" gives 61 00 62 00 00 00 00 00.
std::vector<std::uint8_t> multi_sz(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  for (int i = 0; i < 4; ++i) out.push_back(0);
  return out;
}

using HostAdapter = NetnsTest;

TEST_F(HostAdapter, SetupCallsInstallADeviceBackedByATapInterfaceAndRemoveIt) {
  // The driver package must be added before the driver list is built below, or no compatible
  // driver is found; a missing INF path must fail with a message on stderr.
  ASSERT_EQ(run("pnputil", {"/add-driver", QUARRO_TEST_TAP_DRIVER_INF, "/install"}).status, 0u);
  RunResult missing = run("pnputil", {"/add-driver", "/nonexistent/OemVista.inf", "/install"});
  EXPECT_NE(missing.status, 0u);
  EXPECT_FALSE(missing.err.empty());

  auto set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_NET);
  ASSERT_TRUE(set.has_value());
  auto dev = SetupDiCreateDeviceInfoW(*set, u"Net", GUID_DEVCLASS_NET, u"", DICD_GENERATE_ID);
  ASSERT_TRUE(dev.has_value());
  ASSERT_TRUE(SetupDiSetSelectedDevice(*set, *dev).has_value());
  // The compatible-driver search matches this hardware ID, and the detail call below reports the
  // same ID back.
  ASSERT_TRUE(SetupDiSetDeviceRegistryPropertyW(*set, *dev, SPDRP_HARDWAREID, multi_sz(u"tap0901")).has_value());
  ASSERT_TRUE(SetupDiBuildDriverInfoList(*set, *dev, SPDIT_COMPATDRIVER).has_value());
  auto driver = SetupDiEnumDriverInfoW(*set, *dev, SPDIT_COMPATDRIVER, 0);
  ASSERT_TRUE(driver.has_value());
  // Exactly one compatible driver is expected, so index 1 ends the enumeration.
  EXPECT_EQ(SetupDiEnumDriverInfoW(*set, *dev, SPDIT_COMPATDRIVER, 1).error().raw_os_error(), ERROR_NO_MORE_ITEMS);
  // The version packs four 16-bit fields, here 9, 27, 0 and 1.
  EXPECT_EQ(driver->driver_version, (9ull << 48) | (27ull << 32) | 1ull);
  auto detail = SetupDiGetDriverInfoDetailW(*set, *dev, *driver, 2600);
  ASSERT_TRUE(detail.has_value());
  EXPECT_EQ(std::u16string(detail->hardware_id.data()), u"tap0901");
  ASSERT_TRUE(SetupDiSetSelectedDriverW(*set, *dev, *driver).has_value());

  // Registering alone yields no present device and no driver key; only DIF_INSTALLDEVICE brings
  // both, so the two calls must come in this order.
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REGISTERDEVICE, *set, *dev).has_value());
  EXPECT_EQ(present_devices(), 0u);  // registered, not installed
  EXPECT_EQ(SetupDiOpenDevRegKey(*set, *dev, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ).error().raw_os_error(),
            ERROR_KEY_DOES_NOT_EXIST);
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_INSTALLDEVICE, *set, *dev).has_value());
  EXPECT_EQ(present_devices(), 1u);

  auto key = SetupDiOpenDevRegKey(*set, *dev, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_QUERY_VALUE | KEY_NOTIFY);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(query_u32(*key, u"*IfType"), 6u);
  // The LUID is built from the NetLuidIndex value and the interface type 6 read from *IfType just
  // above.
  const NetLuid luid = NetLuid::from_parts(query_u32(*key, u"NetLuidIndex"), 6);
  EXPECT_EQ(luid.net_luid_index(), 1u);

  const auto links = tap_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].alias, "Ethernet");
  EXPECT_EQ(ConvertInterfaceLuidToAlias(luid, 257).value(), u"Ethernet");
  auto guid = ConvertInterfaceLuidToGuid(luid);
  ASSERT_TRUE(guid.has_value());
  // The TCP/IP settings key is named by the interface GUID; it must exist while the device is
  // installed and be gone after DIF_REMOVE.
  const std::u16string tcpip =
      u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + to_utf16(guid_text(*guid));
  EXPECT_TRUE(RegOpenKeyExW(RootKey::HKEY_LOCAL_MACHINE, tcpip, 0, KEY_WRITE).has_value());

  {
    // The device is opened twice at the same time, and both handles must answer calls.
    auto first = open_device(*guid);
    ASSERT_TRUE(first.has_value());
    auto second = open_device(*guid);  // while the first is still open
    ASSERT_TRUE(second.has_value()) << *second.error().raw_os_error();
    std::array<std::uint8_t, 6> mac{};
    // The call with code 0x220004 must fill exactly six bytes equal to the link's MAC; the same
    // call with a four-byte buffer gets ERROR_INSUFFICIENT_BUFFER instead.
    ASSERT_EQ(DeviceIoControl(*second, 0x220004, {}, mac).value(), 6u);
    EXPECT_EQ(mac_text(mac.data()), links[0].mac);
    std::array<std::uint8_t, 4> zero{}, mtu{};
    ASSERT_TRUE(DeviceIoControl(*first, 0x22000C, zero, mtu).has_value());
    // The reply is read as a little-endian value from its low two bytes.
    EXPECT_EQ(mtu[0] | mtu[1] << 8, 1500);
    std::array<std::uint8_t, 4> small{};
    EXPECT_EQ(DeviceIoControl(*first, 0x220004, {}, small).error().raw_os_error(), ERROR_INSUFFICIENT_BUFFER);
    // A control code the device does not know is rejected with ERROR_INVALID_FUNCTION.
    EXPECT_EQ(DeviceIoControl(*first, 0x220999, zero, small).error().raw_os_error(), ERROR_INVALID_FUNCTION);
  }

  // Renaming through netsh must move the alias: the new name resolves to the same LUID, the old
  // one no longer resolves, and renaming the old name again fails with a message.
  EXPECT_EQ(run("netsh", {"int", "set", "int", "name=", "Ethernet", "newname=", "Quarro LAN"}).status, 0u);
  EXPECT_EQ(ConvertInterfaceAliasToLuid(u"Quarro LAN").value(), luid);
  EXPECT_EQ(ConvertInterfaceAliasToLuid(u"Ethernet").error().raw_os_error(), ERROR_INVALID_PARAMETER);
  RunResult not_there = run("netsh", {"int", "set", "int", "name=", "Ethernet", "newname=", "x"});
  EXPECT_NE(not_there.status, 0u);
  EXPECT_FALSE(not_there.err.empty());

  // Removal must undo all that installation made: the TAP link, the present device, the TCP/IP key
  // and the device path.
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, *set, *dev).has_value());
  EXPECT_TRUE(tap_links().empty());
  EXPECT_EQ(present_devices(), 0u);
  EXPECT_EQ(RegOpenKeyExW(RootKey::HKEY_LOCAL_MACHINE, tcpip, 0, KEY_READ).error().raw_os_error(),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open_device(*guid).error().raw_os_error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(HostAdapter, AddressTableListsDeletesAndAddsOnlyTheNamedInterfacesIpv4) {
  // A veth pair stands in for "another interface" and for the adapter.
  ASSERT_EQ(run("ip", {"link", "add", "qv0", "type", "veth", "peer", "name", "qv1"}).status, 0u);
  ASSERT_EQ(run("ip", {"addr", "add", "198.18.1.1/24", "dev", "qv0"}).status, 0u);
  ASSERT_EQ(run("ip", {"addr", "add", "198.18.2.1/16", "dev", "qv0"}).status, 0u);
  // An IPv6 address on qv0 checks that the IPv4 table and its deletions leave other families
  // alone; nodad makes it usable without duplicate address detection.
  ASSERT_EQ(run("ip", {"addr", "add", "2001:db8::1/64", "dev", "qv0", "nodad"}).status, 0u);
  ASSERT_EQ(run("ip", {"addr", "add", "198.18.9.9/24", "dev", "qv1"}).status, 0u);
  auto luid = ConvertInterfaceAliasToLuid(u"qv0");
  ASSERT_TRUE(luid.has_value());

  auto table = GetUnicastIpAddressTable(AF_INET_FAMILY);
  ASSERT_TRUE(table.has_value());
  std::size_t mine = 0;
  for (const auto& row : *table) {
    EXPECT_EQ(row.address.family, AF_INET_FAMILY);
    if (row.interface_luid != *luid) continue;
    ++mine;
    EXPECT_TRUE(DeleteUnicastIpAddressEntry(row).has_value());
    // Deleting the same row twice yields ERROR_NOT_FOUND, so each deletion removes exactly one
    // address.
    EXPECT_EQ(DeleteUnicastIpAddressEntry(row).error().raw_os_error(), ERROR_NOT_FOUND);
  }
  EXPECT_EQ(mine, 2u);

  MibUnicastIpAddressRow row{};
  InitializeUnicastIpAddressEntry(row);
  row.address.family = AF_INET_FAMILY;
  row.address.ipv4 = {198, 18, 5, 1};
  row.interface_luid = *luid;
  row.on_link_prefix_length = 24;
  ASSERT_TRUE(CreateUnicastIpAddressEntry(row).has_value());
  // A second create of the same address is refused, and a prefix of 33 exceeds the 32 bits of
  // IPv4.
  EXPECT_EQ(CreateUnicastIpAddressEntry(row).error().raw_os_error(), ERROR_OBJECT_ALREADY_EXISTS);
  row.on_link_prefix_length = 33;
  EXPECT_EQ(CreateUnicastIpAddressEntry(row).error().raw_os_error(), ERROR_INVALID_PARAMETER);

  // In the end state qv0 has only the new IPv4 address plus its untouched IPv6 one, and qv1 keeps
  // its own.
  EXPECT_EQ(addresses_of("qv0"), (std::vector<std::string>{"inet 198.18.5.1/24", "inet6 2001:db8::1/64"}));
  EXPECT_EQ(addresses_of("qv1"), (std::vector<std::string>{"inet 198.18.9.9/24"}));
}

}  // namespace
}  // namespace platform::host::testing
