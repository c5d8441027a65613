/*
 * Tests open_adapter, create_adapter, rename_adapter, delete_adapter and the device-file helpers
 * against the fixture's fake Windows machine. Each case sets up devices, drivers, registry values
 * and injected call failures on the fake, then runs one operation. It then checks the result or
 * error text, the fake's recorded calls, the devices left behind and that no device set remains
 * open. Table-driven tests call fake::reset for each case so no state carries over. Failed Windows
 * calls are mostly expected in HRESULT form through hresult().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include "fixture.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/tap_device.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "tap_windows/driver_interface.hpp"
#include "tap_windows/tap_adapter.hpp"

namespace tap_windows::testing {
namespace {

using platform::ErrorKind;
using ::testing::ElementsAre;

class OpenAdapter : public FakeMachine {};

// The TAP device exists but carries a different alias, and no interface owns the alias asked for.
// The result is the bare NotFound error with no text.
TEST_F(OpenAdapter, AliasWithoutInterfaceIsBareNotFound) {
  fake::add_installed_device(tap_ids(), u"Ethernet 3", 1);
  auto adapter = open_adapter("tap0901", "Quarro LAN");
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error(), platform::IoError::from_kind(ErrorKind::NotFound));
  EXPECT_EQ(fake::open_device_sets(), 0u);
}

// The alias belongs to an interface that is not a TAP device: either a plain interface or a device
// whose first hardware id is not the component id. Both give "Device not found", and the device
// file is never opened.
TEST_F(OpenAdapter, AliasOfAnotherInterfaceIsDeviceNotFound) {
  const std::function<void()> owners[] = {
      [] { fake::add_plain_interface(u"Quarro LAN", 2); },
      [] { fake::add_installed_device(fake::multi_sz({u"pci\\ven_8086"}), u"Quarro LAN", 2); },
  };
  for (const auto& own_alias : owners) {
    fake::reset();
    fake::add_installed_device(tap_ids(), u"Ethernet 3", 1);
    own_alias();
    auto adapter = open_adapter("tap0901", "Quarro LAN");
    ASSERT_FALSE(adapter);
    EXPECT_EQ(adapter.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(adapter.error().text(), "Device not found");
    EXPECT_EQ(fake::open_device_sets(), 0u);
    EXPECT_TRUE(calls_starting("CreateFileW").empty());
  }
}

// The LUID packs the interface type 6 at bit 48 and the index 1 at bit 24: 6<<48 | 1<<24 =
// 0x0006000001000000. The returned handle owns the device file, so resetting it drops the fake's
// open count from 1 to 0.
TEST_F(OpenAdapter, FindsTheDeviceAndOpensItsFile) {
  const auto record = fake::add_installed_device(tap_ids(), u"Quarro LAN", 1);
  auto adapter = open_adapter("tap0901", "Quarro LAN");
  ASSERT_TRUE(adapter) << adapter.error().debug();
  EXPECT_EQ(adapter->component_id, "tap0901");
  EXPECT_EQ(adapter->luid, 0x0006000001000000u);
  EXPECT_EQ(adapter->luid, record.luid.value);
  EXPECT_TRUE(adapter->handle.valid());
  EXPECT_EQ(fake::interface_info(record.luid)->open_files, 1);
  EXPECT_EQ(fake::open_device_sets(), 0u);
  adapter->handle.reset();
  EXPECT_EQ(fake::interface_info(record.luid)->open_files, 0);
}

struct HardwareIdCase {
  std::vector<std::u16string> ids;
  bool matches;
};

// Only the first string of the hardware id list is compared, with ASCII case folded. A longer,
// shorter or extra non-ASCII tail does not match, and neither does a match in second place.
TEST_F(OpenAdapter, HardwareIdMatchesOnlyInFirstPlaceFoldingAsciiCase) {
  const HardwareIdCase cases[] = {
      {{u"tap0901"}, true},   {{u"TAP0901"}, true}, {{u"Tap0901", u"other"}, true}, {{u"root\\tap", u"tap0901"}, false},
      {{u"tap0901x"}, false}, {{u"tap090"}, false}, {{u"tap0901\u0130"}, false},
  };
  for (const auto& c : cases) {
    fake::reset();
    fake::add_installed_device(fake::multi_sz(c.ids), u"Quarro LAN", 1);
    auto adapter = open_adapter("tap0901", "Quarro LAN");
    EXPECT_EQ(adapter.has_value(), c.matches) << platform::utf16_to_utf8(c.ids.front()).value_or("?");
    // A device that doesn't match is skipped, so the search ends with "Device not found".
    if (!c.matches && !adapter) {
      EXPECT_EQ(adapter.error().text(), "Device not found");
    }
  }
}

// A NetLuidIndex stored as an 8-byte QWORD of 7 is read like a DWORD of 7. The LUID is composed
// from index 7 and type 6.
TEST_F(OpenAdapter, LuidValuesAsQwordBelowTwoToThe32AreAccepted) {
  const auto record = fake::add_installed_device(tap_ids(), u"Quarro LAN", 7);
  fake::set_value(record.driver_key, "NetLuidIndex", platform::REG_QWORD, {7, 0, 0, 0, 0, 0, 0, 0});
  auto adapter = open_adapter("tap0901", "Quarro LAN");
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->luid, platform::NetLuid::from_parts(7, 6).value);
}

// Each of these NetLuidIndex values fails to read, so the device is skipped rather than reported:
// a QWORD of 2^32 or more, a DWORD of the wrong size, a string, or binary data.
TEST_F(OpenAdapter, UnreadableLuidValuesMakeTheDeviceNotMatch) {
  struct Case {
    const char* what;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {
      {"qword of 2^32", platform::REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"dword of 3 bytes", platform::REG_DWORD, {1, 0, 0}},
      {"string", platform::REG_SZ, {'1', 0}},
      {"binary of 12 bytes", platform::REG_BINARY, std::vector<std::uint8_t>(12, 0)},
  };
  for (const auto& c : cases) {
    fake::reset();
    const auto record = fake::add_installed_device(tap_ids(), u"Quarro LAN", 1);
    fake::set_value(record.driver_key, "NetLuidIndex", c.type, c.data);
    auto adapter = open_adapter("tap0901", "Quarro LAN");
    ASSERT_FALSE(adapter) << c.what;
    EXPECT_EQ(adapter.error().text(), "Device not found") << c.what;
  }
}

// The access-denied code comes back in HRESULT form, so it does not map to PermissionDenied. The
// device set is still closed on this failure path.
TEST_F(OpenAdapter, DeviceFileFailureIsTheWindowsErrorInHresultForm) {
  fake::add_installed_device(tap_ids(), u"Quarro LAN", 1);
  fake::fail("CreateFileW", platform::ERROR_ACCESS_DENIED);
  auto adapter = open_adapter("tap0901", "Quarro LAN");
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().raw_os_error(), hresult(platform::ERROR_ACCESS_DENIED));
  EXPECT_NE(adapter.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(fake::open_device_sets(), 0u);
}

// In this install behaviour the LUID values are missing at install time and are written later
// through fake::complete_luid_values.
fake::InstallBehaviour luid_values_later() {
  fake::InstallBehaviour b;
  b.write_luid_values = false;
  return b;
}
// In this install behaviour NetLuidIndex is written as a QWORD of the given value.
fake::InstallBehaviour qword_index(std::uint64_t index) {
  fake::InstallBehaviour b;
  b.net_luid_index_type = platform::REG_QWORD;
  b.net_luid_index = index;
  return b;
}
// The device file fails to open n times before it succeeds. The test below passes -1 for a device
// file that never opens.
fake::InstallBehaviour failed_opens(int n) {
  fake::InstallBehaviour b;
  b.device_file_failed_opens = n;
  return b;
}

class CreateAdapter : public FakeMachine {
 protected:
  // Registers a driver carrying the TAP id. The two flags make its detail query or its selection
  // fail.
  static std::size_t add_tap_driver(std::uint64_t version, bool detail_fails = false, bool select_fails = false) {
    return fake::add_driver({tap_ids(), version, detail_fails, select_fails});
  }
  // The driver index selected for the first present device, or nullopt when no device is present.
  static std::optional<std::size_t> installed_driver() {
    for (const auto& device : fake::devices()) {
      if (device.present) return device.selected_driver;
    }
    return std::nullopt;
  }
};

// Driver choice: the highest version wins, ties go to the earliest driver, and version 0 is never
// chosen. The component id must be first in the list, with ASCII case folded. Drivers whose
// details or selection fail are skipped. When none is left, the result is "No driver found": no
// device is created and the class installer is never called.
TEST_F(CreateAdapter, SelectsTheHighestVersionFirstAmongEqualsNeverZero) {
  struct Driver {
    std::vector<std::u16string> ids;
    std::uint64_t version;
    bool detail_fails = false;
    bool select_fails = false;
  };
  struct Case {
    const char* what;
    std::vector<Driver> drivers;
    std::optional<std::size_t> selected;  // nullopt: "No driver found"
  };
  const std::vector<std::u16string> tap = {u"tap0901"};
  const Case cases[] = {
      {"highest wins", {{tap, 5}, {tap, 7}, {tap, 6}}, 1},
      {"first of equals", {{tap, 7}, {tap, 7}}, 0},
      {"first of equals after a lower one", {{tap, 3}, {tap, 9}, {tap, 9}}, 1},
      {"version 0 never", {{tap, 0}}, std::nullopt},
      {"upper case id", {{{u"TAP0901"}, 2}}, 0},
      {"component id only second", {{{u"root\\tap", u"tap0901"}, 9}, {tap, 1}}, 1},
      {"details fail", {{tap, 9, true}, {tap, 4}}, 1},
      {"selection fails", {{tap, 9, false, true}, {tap, 4}}, 1},
      {"no compatible driver", {{{u"other"}, 9}}, std::nullopt},
  };
  for (const auto& c : cases) {
    fake::reset();
    for (const auto& d : c.drivers)
      fake::add_driver({fake::multi_sz(d.ids), d.version, d.detail_fails, d.select_fails});
    auto adapter = create_adapter("tap0901");
    if (c.selected) {
      ASSERT_TRUE(adapter) << c.what << ": " << adapter.error().debug();
      // The chosen driver is identified by its index in the order the drivers were added.
      EXPECT_EQ(installed_driver(), c.selected) << c.what;
    } else {
      ASSERT_FALSE(adapter) << c.what;
      EXPECT_EQ(adapter.error().kind(), ErrorKind::NotFound) << c.what;
      EXPECT_EQ(adapter.error().text(), "No driver found") << c.what;
      EXPECT_TRUE(fake::devices().empty()) << c.what;
      EXPECT_TRUE(calls_starting("SetupDiCallClassInstaller").empty()) << c.what;
    }
    EXPECT_EQ(fake::open_device_sets(), 0u) << c.what;
  }
}

// The class installer runs with function codes in a fixed order. Failures injected into the 0x22
// and 0x20 steps still end in success, so those two steps are tolerated. The new interface takes
// the fake's next alias, "Ethernet 2".
TEST_F(CreateAdapter, InstallsWithClassInstallersInOrderAndOpensTheNewInterface) {
  add_tap_driver(0x0009000000010000);
  fake::fail("SetupDiCallClassInstaller/0x22", platform::ERROR_GEN_FAILURE);
  fake::fail("SetupDiCallClassInstaller/0x20", platform::ERROR_GEN_FAILURE);
  auto adapter = create_adapter("tap0901");
  ASSERT_TRUE(adapter) << adapter.error().debug();
  EXPECT_THAT(calls_starting("SetupDiCallClassInstaller"),
              ElementsAre("SetupDiCallClassInstaller/0x19", "SetupDiCallClassInstaller/0x22",
                          "SetupDiCallClassInstaller/0x20", "SetupDiCallClassInstaller/0x2"));
  EXPECT_EQ(adapter->component_id, "tap0901");
  const auto info = fake::interface_info(platform::NetLuid{adapter->luid});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->alias, u"Ethernet 2");
  EXPECT_EQ(info->open_files, 1);
  ASSERT_EQ(fake::devices().size(), 1u);
  EXPECT_EQ(fake::devices()[0].hardware_ids, tap_ids());
  EXPECT_EQ(fake::open_device_sets(), 0u);
  // Driver list destroyed before the set.
  const auto all = fake::calls();
  // Compares positions in the call log: the driver list must be destroyed before the device set
  // that holds it.
  const auto list = std::find(all.begin(), all.end(), "SetupDiDestroyDriverInfoList");
  const auto set = std::find(all.begin(), all.end(), "SetupDiDestroyDeviceInfoList");
  EXPECT_LT(list, set);
}

// The LUID values appear only when the registry wait fires. Exactly one wait of 2000 ms is made,
// no notification stays armed afterwards, and the LUID carries type 6.
TEST_F(CreateAdapter, LuidValueAppearingAfterOneNotificationIsRead) {
  add_tap_driver(1);
  fake::set_install_behaviour(luid_values_later());
  fake::on_wait([] { fake::complete_luid_values(); });
  auto adapter = create_adapter("tap0901");
  ASSERT_TRUE(adapter) << adapter.error().debug();
  EXPECT_THAT(fake::waits(), ElementsAre(2000u));
  EXPECT_EQ(fake::armed_notifications(), 0u);
  EXPECT_EQ(platform::NetLuid{adapter->luid}.if_type(), 6);
}

// The values either never appear or hold an index of 2^32, which can't be read. Either way, after
// the single 2000 ms wait the result is TimedOut "Registry timed out". The device is then removed
// by a final 0x5 installer call, so none remains.
TEST_F(CreateAdapter, RegistryWaitTimesOutAndRemovesTheDevice) {
  struct Case {
    const char* what;
    fake::InstallBehaviour install;
  };
  const Case cases[] = {
      {"values never written", luid_values_later()},
      {"NetLuidIndex a qword of 2^32", qword_index(1ull << 32)},
  };
  for (const auto& c : cases) {
    fake::reset();
    add_tap_driver(1);
    fake::set_install_behaviour(c.install);
    auto adapter = create_adapter("tap0901");
    ASSERT_FALSE(adapter) << c.what;
    EXPECT_EQ(adapter.error().kind(), ErrorKind::TimedOut) << c.what;
    EXPECT_EQ(adapter.error().text(), "Registry timed out") << c.what;
    EXPECT_THAT(fake::waits(), ElementsAre(2000u)) << c.what;
    EXPECT_EQ(calls_starting("SetupDiCallClassInstaller").back(), "SetupDiCallClassInstaller/0x5") << c.what;
    EXPECT_TRUE(fake::devices().empty()) << c.what;
  }
}

// A failure after registration removes the device again. The error is the HRESULT form, except for
// the 0x2 step, whose expected code is the constant exactly as injected.
TEST_F(CreateAdapter, FailuresFromRegistrationOnRemoveTheDevice) {
  struct Case {
    const char* call;
    std::int32_t code;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"SetupDiCallClassInstaller/0x19", platform::ERROR_GEN_FAILURE, hresult(platform::ERROR_GEN_FAILURE)},
      {"SetupDiCallClassInstaller/0x2", platform::ERROR_NO_DRIVER_SELECTED, platform::ERROR_NO_DRIVER_SELECTED},
      {"SetupDiOpenDevRegKey", platform::ERROR_ACCESS_DENIED, hresult(platform::ERROR_ACCESS_DENIED)},
  };
  for (const auto& c : cases) {
    fake::reset();
    add_tap_driver(1);
    fake::fail(c.call, c.code);
    auto adapter = create_adapter("tap0901");
    ASSERT_FALSE(adapter) << c.call;
    EXPECT_EQ(adapter.error().raw_os_error(), c.expected) << c.call;
    EXPECT_EQ(calls_starting("SetupDiCallClassInstaller").back(), "SetupDiCallClassInstaller/0x5") << c.call;
    EXPECT_TRUE(fake::devices().empty()) << c.call;
    EXPECT_EQ(fake::open_device_sets(), 0u) << c.call;
  }
}

// Failures in creating the event, arming the notification or waiting keep the plain OS code rather
// than the HRESULT form, and the device is still removed.
TEST_F(CreateAdapter, RegistryWaitCallFailuresKeepThePlainCode) {
  for (const char* call : {"CreateEventW", "RegNotifyChangeKeyValue", "WaitForSingleObject"}) {
    fake::reset();
    add_tap_driver(1);
    fake::set_install_behaviour(luid_values_later());
    fake::fail(call, platform::ERROR_NOT_ENOUGH_MEMORY);
    auto adapter = create_adapter("tap0901");
    ASSERT_FALSE(adapter) << call;
    EXPECT_EQ(adapter.error(), platform::IoError::from_os(platform::ERROR_NOT_ENOUGH_MEMORY)) << call;
    EXPECT_TRUE(fake::devices().empty()) << call;
  }
}

// A failure while the device properties are set comes before registration. Nothing is left
// installed and the class installer never runs.
TEST_F(CreateAdapter, FailureBeforeRegistrationLeavesNothing) {
  add_tap_driver(1);
  fake::fail("SetupDiSetDeviceRegistryPropertyW", platform::ERROR_INVALID_DATA);
  auto adapter = create_adapter("tap0901");
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().raw_os_error(), hresult(platform::ERROR_INVALID_DATA));
  EXPECT_TRUE(fake::devices().empty());
  EXPECT_EQ(fake::open_device_sets(), 0u);
  EXPECT_TRUE(calls_starting("SetupDiCallClassInstaller").empty());
}

// The higher-version driver has a hardware id with a lone surrogate. Decoding it ends the whole
// creation with that error instead of falling back to the valid version 3 driver.
TEST_F(CreateAdapter, LoneSurrogateInADriversHardwareIdEndsTheOperation) {
  fake::add_driver({fake::multi_sz({std::u16string(u"tap") + char16_t{0xD800}, u"tap0901"}), 5});
  add_tap_driver(3);
  auto adapter = create_adapter("tap0901");
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().kind(), ErrorKind::Other);
  EXPECT_EQ(adapter.error().text(), "invalid utf-16: lone surrogate found");
  EXPECT_TRUE(calls_starting("SetupDiCallClassInstaller").empty());
  EXPECT_TRUE(fake::devices().empty());
  EXPECT_EQ(fake::open_device_sets(), 0u);
}

// A device file that never opens gives "Interface timed out". The device stays installed and
// present, with the install step as the last installer call. At least one thread yield happened
// while waiting.
TEST_F(CreateAdapter, InterfaceThatNeverOpensTimesOutAndStaysInstalled) {
  add_tap_driver(1);
  fake::set_install_behaviour(failed_opens(-1));
  auto adapter = create_adapter("tap0901");
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(adapter.error().text(), "Interface timed out");
  ASSERT_EQ(fake::devices().size(), 1u);
  EXPECT_TRUE(fake::devices()[0].present);
  EXPECT_GT(fake::switch_to_thread_count(), 0u);
  EXPECT_EQ(calls_starting("SetupDiCallClassInstaller").back(), "SetupDiCallClassInstaller/0x2");
}

// Three failed opens followed by a success mean four CreateFileW calls and three yields, one
// between each pair of attempts.
TEST_F(CreateAdapter, InterfaceWaitYieldsBetweenAttempts) {
  add_tap_driver(1);
  fake::set_install_behaviour(failed_opens(3));
  auto adapter = create_adapter("tap0901");
  ASSERT_TRUE(adapter) << adapter.error().debug();
  EXPECT_EQ(fake::switch_to_thread_count(), 3u);
  EXPECT_EQ(calls_starting("CreateFileW").size(), 4u);
}

class RenameAdapter : public FakeMachine {};

// The rename starts netsh with each argument passed separately. stdin is inherited, stdout and
// stderr are discarded, and the process is waited for. When the arguments are joined into a
// command line, the ones with spaces are quoted.
TEST_F(RenameAdapter, RunsNetshWithSeparateArguments) {
  const auto record = fake::add_installed_device(tap_ids(), u"Ethernet 2", 4);
  auto adapter = open_adapter("tap0901", "Ethernet 2");
  ASSERT_TRUE(adapter);
  fake::set_process_handler(
      [&](const platform::Command& command) -> std::expected<platform::ProcessOutput, platform::IoError> {
        // The fake process stands in for netsh by setting the alias to the last argument.
        fake::set_alias(record.luid, platform::utf8_to_utf16(command.args.back()));
        return platform::ProcessOutput{};
      });
  ASSERT_TRUE(rename_adapter(*adapter, "Quarro LAN"));
  const auto started = fake::processes();
  ASSERT_EQ(started.size(), 1u);
  const auto& command = started[0].command;
  EXPECT_EQ(command.program, "netsh");
  EXPECT_THAT(command.args, ElementsAre("int", "set", "int", "name=", "Ethernet 2", "newname=", "Quarro LAN"));
  EXPECT_EQ(command.stdin_mode, platform::Stdio::Inherit);
  EXPECT_EQ(command.stdout_mode, platform::Stdio::Null);
  EXPECT_EQ(command.stderr_mode, platform::Stdio::Null);
  EXPECT_TRUE(started[0].waited);
  EXPECT_EQ(platform::make_command_line(command.program, command.args),
            "netsh int set int name= \"Ethernet 2\" newname= \"Quarro LAN\"");
  EXPECT_EQ(fake::interface_info(record.luid)->alias, u"Quarro LAN");
}

// A non-zero exit status becomes the custom "Failed to execute netsh" error. A failure to start is
// passed through unchanged.
TEST_F(RenameAdapter, NetshFailures) {
  const auto start_error = platform::IoError::from_os(platform::ERROR_FILE_NOT_FOUND);
  struct Case {
    const char* what;
    std::expected<platform::ProcessOutput, platform::IoError> answer;
    platform::IoError expected;
  };
  const Case cases[] = {
      {"exit status 1", platform::ProcessOutput{1, {}, {}},
       platform::IoError::custom(ErrorKind::Other, "Failed to execute netsh")},
      {"start fails", std::unexpected(start_error), start_error},
  };
  for (const auto& c : cases) {
    fake::reset();
    fake::add_installed_device(tap_ids(), u"Ethernet 2", 4);
    auto adapter = open_adapter("tap0901", "Ethernet 2");
    ASSERT_TRUE(adapter);
    fake::set_process_handler([&](const platform::Command&) { return c.answer; });
    auto renamed = rename_adapter(*adapter, "Quarro LAN");
    ASSERT_FALSE(renamed) << c.what;
    EXPECT_EQ(renamed.error(), c.expected) << c.what;
  }
}

// The current alias, which goes into netsh's arguments, can't be decoded. The rename fails before
// any process starts.
TEST_F(RenameAdapter, CurrentAliasWithLoneSurrogateIsAnError) {
  fake::add_installed_device(tap_ids(), u"Ethernet 2", 4);
  auto adapter = open_adapter("tap0901", "Ethernet 2");
  ASSERT_TRUE(adapter);
  fake::set_alias(platform::NetLuid{adapter->luid}, std::u16string(u"Eth") + char16_t{0xDC00});
  auto renamed = rename_adapter(*adapter, "Quarro LAN");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "invalid utf-16: lone surrogate found");
  EXPECT_TRUE(fake::processes().empty());
}

class DeleteAdapter : public FakeMachine {};

// The "Ethernet 5" device has a different alias, so it survives the delete. A second delete of the
// same adapter finds nothing and changes nothing.
TEST_F(DeleteAdapter, RemovesTheMatchingDeviceOnly) {
  fake::add_installed_device(tap_ids(), u"Ethernet 5", 9);
  auto adapter = installed_adapter(1);
  ASSERT_TRUE(delete_adapter(adapter));
  EXPECT_FALSE(fake::interface_info(record_.luid));
  ASSERT_EQ(fake::devices().size(), 1u);
  EXPECT_EQ(fake::open_device_sets(), 0u);

  auto again = delete_adapter(adapter);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(again.error().text(), "Device not found");
  EXPECT_EQ(fake::devices().size(), 1u);
}

// A failed removal step is reported in HRESULT form, and the device stays.
TEST_F(DeleteAdapter, RemovalFailureIsTheResult) {
  auto adapter = installed_adapter();
  fake::fail("SetupDiCallClassInstaller/0x5", platform::ERROR_ACCESS_DENIED);
  auto removed = delete_adapter(adapter);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().raw_os_error(), hresult(platform::ERROR_ACCESS_DENIED));
  EXPECT_EQ(fake::devices().size(), 1u);
}

class DeviceFile : public FakeMachine {};

// The MAC prints as upper-case hex separated by colons, both through to_string and through fmt.
// The fake reports an MTU of 1500. A failing ioctl comes back in HRESULT form, and so does a
// default, empty FileHandle, as ERROR_INVALID_HANDLE.
TEST_F(DeviceFile, MacMtuAndFailures) {
  auto adapter = installed_adapter();
  fake::set_mac(record_.luid, {0x00, 0xFF, 0x3A, 0x12, 0x34, 0x56});
  auto mac = get_tap_mac(adapter.handle);
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->to_string(), "00:FF:3A:12:34:56");
  EXPECT_EQ(fmt::format("{}", *mac), "00:FF:3A:12:34:56");
  EXPECT_EQ(tap_ioctl_u32(adapter.handle, TAP_WIN_IOCTL_GET_MTU, 0), 1500u);

  fake::fail("DeviceIoControl/0x220004", platform::ERROR_GEN_FAILURE);
  auto failed = get_tap_mac(adapter.handle);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().raw_os_error(), hresult(platform::ERROR_GEN_FAILURE));
  EXPECT_EQ(tap_ioctl_u32(platform::FileHandle{}, TAP_WIN_IOCTL_GET_MTU, 0).error().raw_os_error(),
            hresult(platform::ERROR_INVALID_HANDLE));
}

// guid_to_string writes upper-case hex zero-padded to fixed widths, as the second GUID shows. An
// unknown LUID fails with the file-not-found HRESULT in both luid_to_guid and open_device_file.
TEST_F(DeviceFile, GuidTextAndPath) {
  const platform::Guid guid{0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
  EXPECT_EQ(guid_to_string(guid), "{4D36E972-E325-11CE-BFC1-08002BE10318}");
  const platform::Guid low{0xabcdef01, 0x0a0b, 0x0c0d, {0, 1, 2, 3, 4, 5, 6, 0xef}};
  EXPECT_EQ(guid_to_string(low), "{ABCDEF01-0A0B-0C0D-0001-0203040506EF}");

  const auto record = fake::add_installed_device(tap_ids(), u"Quarro LAN", 1);
  EXPECT_EQ(luid_to_guid(record.luid.value), record.guid);
  EXPECT_EQ(luid_to_guid(0x1234).error().raw_os_error(), hresult(platform::ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(open_device_file(record.luid.value));
  EXPECT_EQ(open_device_file(0x1234).error().raw_os_error(), hresult(platform::ERROR_FILE_NOT_FOUND));
}

// Frames of 60 and 20 bytes are sent from the peer socket. Each read returns exactly one whole
// frame. The third read stays pending until cancel() ends it with operation_aborted. A 42-byte
// write reaches the peer as one 42-byte message.
TEST_F(DeviceFile, FrameStreamReadsWholeFramesAndCancelsAWaitingRead) {
  auto adapter = installed_adapter();
  boost::asio::io_context io;
  auto stream = platform::FrameStream::open(io.get_executor(), adapter.handle);
  ASSERT_TRUE(stream);
  const int peer = fake::frame_peer(record_.luid);
  const std::uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x3A, 1, 2, 3};
  ASSERT_EQ(::send(peer, frame, sizeof frame, 0), 60);
  ASSERT_EQ(::send(peer, frame, 20, 0), 20);

  std::array<std::uint8_t, 1600> buffer{};
  std::vector<std::size_t> lengths;
  boost::system::error_code last;
  std::function<void()> read_next = [&] {
    stream->async_read_some(boost::asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      last = ec;
      if (ec) return;
      lengths.push_back(n);
      // The chain stops after the third read is started. That read can't complete, so run_for
      // bounds the first run.
      if (lengths.size() < 3) read_next();
    });
  };
  read_next();
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_EQ(lengths.size(), 2u);
  EXPECT_EQ(lengths[0], 60u);
  EXPECT_EQ(lengths[1], 20u);
  stream->cancel();
  io.restart();
  io.run();
  EXPECT_EQ(last, boost::asio::error::operation_aborted);

  // Writes go out as one frame each.
  io.restart();
  std::size_t written = 0;
  stream->async_write_some(boost::asio::buffer(frame, 42), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    written = n;
  });
  io.run();
  EXPECT_EQ(written, 42u);
  std::uint8_t received[100];
  EXPECT_EQ(::recv(peer, received, sizeof received, 0), 42);
}

TEST_F(DeviceFile, FrameStreamTriesWithoutWaitingAndWaitsForReadiness) {
  auto adapter = installed_adapter();
  boost::asio::io_context io;
  auto stream = platform::FrameStream::open(io.get_executor(), adapter.handle);
  ASSERT_TRUE(stream);
  const int peer = fake::frame_peer(record_.luid);
  std::array<std::uint8_t, 1600> buffer{};
  boost::system::error_code ec;
  // With no frame queued, the non-blocking read returns 0 and reports would_block.
  EXPECT_EQ(stream->try_read_some(boost::asio::buffer(buffer), ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::would_block);

  // A wait ends once a frame is queued, and the frame is then read whole.
  bool ready = false;
  stream->async_wait(platform::FrameStream::stream_type::wait_read, [&](boost::system::error_code wait_ec) {
    EXPECT_FALSE(wait_ec);
    ready = true;
  });
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ready);
  const std::uint8_t frame[60] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x3A, 7, 8, 9};
  ASSERT_EQ(::send(peer, frame, sizeof frame, 0), 60);
  io.restart();
  io.run_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(ready);
  EXPECT_EQ(stream->try_read_some(boost::asio::buffer(buffer), ec), 60u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(buffer[11], 9);
  // The one queued frame is used up, so the queue is empty again.
  stream->try_read_some(boost::asio::buffer(buffer), ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);

  // A waiting wait ends with operation_aborted on cancel().
  boost::system::error_code waited;
  stream->async_wait(platform::FrameStream::stream_type::wait_read,
                     [&](boost::system::error_code wait_ec) { waited = wait_ec; });
  io.restart();
  // poll() starts the wait without blocking, so cancel() finds it pending.
  io.poll();
  stream->cancel();
  io.run();
  EXPECT_EQ(waited, boost::asio::error::operation_aborted);

  EXPECT_EQ(stream->try_write_some(boost::asio::buffer(frame, 42), ec), 42u);
  EXPECT_FALSE(ec);
  std::uint8_t received[100];
  EXPECT_EQ(::recv(peer, received, sizeof received, 0), 42);
}

}  // namespace
}  // namespace tap_windows::testing
