/*
 * Tests prefix_length and the link calls against the fake machine. These checks cover which
 * address rows set_ipv4_address deletes and creates, the order in which a failure stops it, and
 * that a DHCP failure only logs one warning. Each link test opens the fixture's adapter first and
 * reads the fake's address rows, registry values and call log afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "fixture.hpp"
#include "platform/registry.hpp"
#include "platform/win32_error_codes.hpp"
#include "tap_windows/iface.hpp"

namespace tap_windows::testing {
namespace {

using platform::ErrorKind;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(PrefixLength, CountsTheLeadingRunOfOnes) {
  const std::pair<Ipv4, int> cases[] = {
      {{255, 255, 255, 0}, 24}, {{255, 255, 255, 255}, 32}, {{0, 0, 0, 0}, 0},   {{255, 255, 128, 0}, 17},
      {{255, 0, 255, 0}, 8},    {{0, 255, 255, 255}, 0},    {{128, 0, 0, 0}, 1}, {{255, 255, 255, 254}, 31},
  };
  for (const auto& [mask, expected] : cases) {
    EXPECT_EQ(prefix_length(mask), expected)
        << int{mask[0]} << "." << int{mask[1]} << "." << int{mask[2]} << "." << int{mask[3]};
  }
}

class Link : public FakeMachine {
 protected:
  // Builds the same path that disable_dhcp writes, from the fake device's GUID.
  std::string tcpip_key() const {
    return "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + platform::guid_text(record_.guid);
  }
  static std::vector<std::string> ipv4_of(platform::NetLuid luid) {
    std::vector<std::string> out;
    for (const auto& row : fake::addresses()) {
      if (row.interface_luid == luid && row.address.family == platform::AF_INET_FAMILY) {
        out.push_back(fmt::format("{}.{}.{}.{}/{}", row.address.ipv4[0], row.address.ipv4[1], row.address.ipv4[2],
                                  row.address.ipv4[3], row.on_link_prefix_length));
      }
    }
    return out;
  }
  static std::size_t ipv6_count(platform::NetLuid luid) {
    std::size_t n = 0;
    for (const auto& row : fake::addresses()) {
      if (row.interface_luid == luid && row.address.family == platform::AF_INET6_FAMILY) ++n;
    }
    return n;
  }
  // Gives the adapter two IPv4 addresses and one IPv6 address, and gives another interface one
  // IPv4 address. The tests can then see that only the adapter's IPv4 rows are replaced.
  void add_old_addresses(platform::NetLuid other) {
    fake::add_address(record_.luid, {198, 18, 0, 7}, 16);
    fake::add_address(record_.luid, {198, 19, 1, 1}, 24);
    fake::add_address_v6(record_.luid, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64);
    fake::add_address(other, {198, 18, 9, 9}, 24);
  }
};

TEST_F(Link, SetMediaConnectedSendsStatusOne) {
  auto adapter = installed_adapter();
  ASSERT_TRUE(set_media_connected(adapter));
  EXPECT_EQ(fake::interface_info(record_.luid)->media_status, 1u);

  // With the ioctl failing, the Win32 code comes back in HRESULT form.
  fake::fail("DeviceIoControl/0x220018", platform::ERROR_GEN_FAILURE);
  auto failed = set_media_connected(adapter);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().raw_os_error(), hresult(platform::ERROR_GEN_FAILURE));
}

TEST_F(Link, ReplacesTheAdaptersIpv4AddressesOnly) {
  const auto other = fake::add_plain_interface(u"Ethernet", 20).luid;
  auto adapter = installed_adapter();
  add_old_addresses(other);
  auto& logs = base::log::testing::CaptureLogger::install();
  logs.clear();

  ASSERT_TRUE(set_ipv4_address(adapter, {198, 18, 0, 5}, {255, 255, 255, 0}));
  EXPECT_THAT(ipv4_of(record_.luid), ElementsAre("198.18.0.5/24"));
  EXPECT_EQ(ipv6_count(record_.luid), 1u);
  EXPECT_THAT(ipv4_of(other), ElementsAre("198.18.9.9/24"));

  // Fields that set_ipv4_address leaves alone must keep the defaults from
  // InitializeUnicastIpAddressEntry.
  platform::MibUnicastIpAddressRow defaults{};
  platform::InitializeUnicastIpAddressEntry(defaults);
  for (const auto& row : fake::addresses()) {
    if (row.interface_luid == record_.luid && row.address.family == platform::AF_INET_FAMILY) {
      EXPECT_EQ(row.prefix_origin, defaults.prefix_origin);
      EXPECT_EQ(row.valid_lifetime, defaults.valid_lifetime);
      EXPECT_EQ(row.address.port, 0);
    }
  }
  const auto dhcp = fake::value(tcpip_key(), "EnableDHCP");
  ASSERT_TRUE(dhcp);
  EXPECT_EQ(dhcp->type, platform::REG_DWORD);
  EXPECT_THAT(dhcp->data, ElementsAre(0, 0, 0, 0));
  EXPECT_TRUE(logs.records().empty());
}

// Deletion comes before parsing. An invalid address therefore leaves the adapter with no IPv4
// address, while DHCP is never touched.
TEST_F(Link, AllOnesAddressIsRejectedAfterTheOldOnesAreDeleted) {
  auto adapter = installed_adapter();
  add_old_addresses(fake::add_plain_interface(u"Ethernet", 20).luid);
  auto result = set_ipv4_address(adapter, {255, 255, 255, 255}, {255, 255, 255, 0});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), platform::IoError::custom(ErrorKind::Other, "The ip_address 255.255.255.255 is invalid"));
  EXPECT_TRUE(ipv4_of(record_.luid).empty());
  EXPECT_EQ(ipv6_count(record_.luid), 1u);
  EXPECT_FALSE(fake::value(tcpip_key(), "EnableDHCP"));
}

// If the table can't be read, nothing is deleted, so the old /16 address and the new one both
// remain.
TEST_F(Link, UnreadableTableDeletesNothingAndGoesOn) {
  auto adapter = installed_adapter();
  fake::add_address(record_.luid, {198, 18, 0, 7}, 16);
  fake::fail("GetUnicastIpAddressTable", platform::ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_TRUE(set_ipv4_address(adapter, {198, 18, 0, 5}, {255, 255, 0, 0}));
  EXPECT_THAT(ipv4_of(record_.luid), UnorderedElementsAre("198.18.0.7/16", "198.18.0.5/16"));
}

// A failed create returns before disable_dhcp, so the registry is never opened.
TEST_F(Link, CreateFailureLeavesDhcpAlone) {
  auto adapter = installed_adapter();
  fake::fail("CreateUnicastIpAddressEntry", platform::ERROR_INVALID_PARAMETER);
  auto result = set_ipv4_address(adapter, {198, 18, 0, 5}, {255, 255, 255, 0});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().raw_os_error(), hresult(platform::ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(calls_starting("RegOpenKeyExW").empty());
}

// Each DHCP failure, whether the GUID conversion, a missing key or a refused write, still lets the
// call succeed. It logs exactly one warning, whose message ends with the error shown in HRESULT
// form.
TEST_F(Link, DhcpFailureIsOnlyWarnedAbout) {
  struct Case {
    const char* what;
    const char* failing_call;  // nullptr: the interface key is missing
    std::int32_t code;
  };
  const Case cases[] = {
      {"missing key", nullptr, platform::ERROR_FILE_NOT_FOUND},
      {"write refused", "RegSetValueExW", platform::ERROR_ACCESS_DENIED},
      {"no guid", "ConvertInterfaceLuidToGuid", platform::ERROR_NOT_FOUND},
  };
  auto& logs = base::log::testing::CaptureLogger::install();
  for (const auto& c : cases) {
    fake::reset();
    auto adapter = installed_adapter();
    if (c.failing_call == nullptr) {
      fake::delete_key(tcpip_key());
    } else {
      fake::fail(c.failing_call, c.code);
    }
    logs.clear();
    ASSERT_TRUE(set_ipv4_address(adapter, {198, 18, 0, 5}, {255, 255, 255, 0})) << c.what;
    EXPECT_THAT(ipv4_of(record_.luid), ElementsAre("198.18.0.5/24")) << c.what;
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].level, base::log::Level::Warn);
    EXPECT_EQ(records[0].target, "tap_windows::iface");
    const auto error = platform::IoError::from_win32_hresult(c.code);
    EXPECT_EQ(records[0].message,
              "Failed to disable DHCP for the TAP device, you might need the network identification to complete to "
              "use things like `Set-NetConnectionProfile`: " +
                  error.display())
        << c.what;
    // A refused write still closes the key.
    if (c.failing_call != nullptr && std::string_view(c.failing_call) == "RegSetValueExW") {
      const auto closes = calls_starting("RegCloseKey");
      EXPECT_FALSE(closes.empty());
    }
  }
}

// The interface key already exists on the fake, so opening it with write access and setting the
// value succeeds.
TEST_F(Link, DisableDhcpOpensTheExistingKeyWithWriteAccess) {
  auto adapter = installed_adapter();
  ASSERT_TRUE(disable_dhcp(adapter.luid));
  EXPECT_EQ(fake::value(tcpip_key(), "EnableDHCP")->data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace tap_windows::testing
