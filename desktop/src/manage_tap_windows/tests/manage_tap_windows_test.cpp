/*
 * Checks the TAP adapter management functions against a fake machine, with no real processes or
 * devices. The ManageTap fixture resets the fake before and after each test, sets the executable
 * path from which the driver's .inf path is derived, and captures logs. answer() then scripts the
 * pnputil and netsh replies. Each test calls one management function and compares the fake's
 * recorded process launches, device list and API calls with the captured log records. Because the
 * fake is global state, tests that loop over cases reset it and clear the logs on every pass.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "manage_tap_windows/manage_tap_windows.hpp"
#include "platform/iphlpapi.hpp"
#include "platform/process.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "platform_fake/machine.hpp"

namespace manage_tap_windows {
namespace {

namespace fake = platform::fake;
using ::testing::ElementsAre;
using Level = base::log::Level;

using ProcessResult = std::expected<platform::ProcessOutput, platform::IoError>;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class ManageTap : public ::testing::Test {
 protected:
  // Resetting before installing the logger means each test starts with no devices, drivers,
  // processes or recorded calls. The executable path is what the expected pnputil argument
  // "/opt/quarro-lan/tap-windows/amd64/OemVista.inf" is built beside.
  void SetUp() override {
    fake::reset();
    fake::set_executable_path("/opt/quarro-lan/quarro-lan.exe");
    logs_ = &base::log::testing::CaptureLogger::install();
    logs_->clear();
  }
  void TearDown() override { fake::reset(); }

  // Answers each program by name; netsh renames the interface it is given.
  void answer(std::function<ProcessResult(const platform::Command&)> pnputil = {},
              std::function<ProcessResult(const platform::Command&)> netsh = {}) {
    // An unset pnputil handler and any other program fall through to an empty ProcessOutput. netsh
    // falls through only after the default rename, so an unscripted netsh succeeds and leaves the
    // interface under its new alias.
    fake::set_process_handler([pnputil, netsh](const platform::Command& command) -> ProcessResult {
      if (command.program == "pnputil" && pnputil) return pnputil(command);
      if (command.program == "netsh") {
        if (netsh) return netsh(command);
        // Argument 4 is taken as the alias to look up and argument 6 as the new alias. A netsh
        // command with fewer arguments would throw from at().
        rename_by_alias(command.args.at(4), command.args.at(6));
      }
      return platform::ProcessOutput{};
    });
  }
  // Being void, it can use ASSERT_TRUE. A missing alias fails the test and returns before
  // set_alias is reached.
  static void rename_by_alias(const std::string& from, const std::string& to) {
    auto luid = platform::ConvertInterfaceAliasToLuid(platform::utf8_to_utf16(from));
    ASSERT_TRUE(luid);
    fake::set_alias(*luid, platform::utf8_to_utf16(to));
  }
  // Only Info records are kept, as (target, message) pairs, so they compare directly with the
  // kInstalling, kSettingUp and kOpened constants.
  std::vector<std::pair<std::string, std::string>> infos() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : logs_->records()) {
      if (r.level == Level::Info) out.emplace_back(r.target, r.message);
    }
    return out;
  }
  // Program names in the order the fake saw them started. This gives the launch sequence, not just
  // the set of programs.
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& p : fake::processes()) out.push_back(p.command.program);
    return out;
  }

  base::log::testing::CaptureLogger* logs_ = nullptr;
};

const std::pair<std::string, std::string> kInstalling{"quarro_lan_client::manage_tap_windows",
                                                      "Installing TAP Windows driver"};
const std::pair<std::string, std::string> kSettingUp{"client::tap_device", "Setting up TAP device"};
const std::pair<std::string, std::string> kOpened{"client::tap_device", "TAP device opened"};

TEST_F(ManageTap, FreshMachineInstallsCreatesAndNamesTheAdapter) {
  // The second value is the driver entry's version field. The test depends only on there being a
  // driver for tap0901.
  fake::add_driver({fake::multi_sz({u"tap0901"}), 0x0009001800000000});
  answer();
  std::optional<tap_windows::TapAdapter> slot;
  ASSERT_TRUE(install_and_open_tap_device(slot));
  ASSERT_TRUE(slot);
  EXPECT_EQ(fake::interface_info(platform::NetLuid{slot->luid})->alias, u"Quarro LAN");
  // Exactly one pnputil then one netsh: the driver is added, a new device is created, and netsh
  // renames it to the alias looked up afterwards.
  EXPECT_THAT(programs(), ElementsAre("pnputil", "netsh"));
  const auto pnputil = fake::processes()[0];
  EXPECT_THAT(pnputil.command.args,
              ElementsAre("/add-driver", "/opt/quarro-lan/tap-windows/amd64/OemVista.inf", "/install"));
  EXPECT_EQ(pnputil.command.stdin_mode, platform::Stdio::Null);
  EXPECT_EQ(pnputil.command.stdout_mode, platform::Stdio::Capture);
  EXPECT_EQ(pnputil.command.stderr_mode, platform::Stdio::Capture);
  EXPECT_TRUE(pnputil.waited);
  EXPECT_THAT(infos(), ElementsAre(kInstalling, kSettingUp, kOpened));

  // A second slot finds the named adapter without creating another.
  std::optional<tap_windows::TapAdapter> second;
  // The second call still runs pnputil, but the adapter is found by alias, so no device is created
  // and netsh is not run again.
  ASSERT_TRUE(install_and_open_tap_device(second));
  EXPECT_EQ(second->luid, slot->luid);
  EXPECT_EQ(fake::devices().size(), 1u);
  EXPECT_THAT(programs(), ElementsAre("pnputil", "netsh", "pnputil"));
}

TEST_F(ManageTap, FilledSlotRunsAndLogsNothing) {
  fake::add_installed_device(fake::multi_sz({u"tap0901"}), u"Quarro LAN", 1);
  // The slot is filled before the call. The function must then return success at once: no process,
  // no log record, and the same adapter left in place.
  std::optional<tap_windows::TapAdapter> slot = std::move(*tap_windows::open_adapter("tap0901", "Quarro LAN"));
  const auto luid = slot->luid;
  ASSERT_TRUE(install_and_open_tap_device(slot));
  EXPECT_EQ(slot->luid, luid);
  EXPECT_TRUE(fake::processes().empty());
  EXPECT_TRUE(logs_->records().empty());
}

TEST_F(ManageTap, PnputilThatCannotStartStopsBeforeTheAdapterSearch) {
  const auto start_error = platform::IoError::from_os(platform::ERROR_FILE_NOT_FOUND);
  // An error from process start, as opposed to a non-zero exit status, ends the call. The cause
  // chain keeps the original error's text under the "Installing TAP Windows driver failed"
  // message.
  answer([&](const platform::Command&) -> ProcessResult { return std::unexpected(start_error); });
  std::optional<tap_windows::TapAdapter> slot;
  auto result = install_and_open_tap_device(slot);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Installing TAP Windows driver failed");
  EXPECT_THAT(result.error().causes(), ElementsAre(start_error.display()));
  EXPECT_FALSE(slot);
  EXPECT_THAT(infos(), ElementsAre(kInstalling));
  const auto calls = fake::calls();
  // Counting the fake's recorded API calls shows that no alias lookup ran after the failed start.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ConvertInterfaceAliasToLuid"), 0);
}

TEST_F(ManageTap, PnputilErrorStatusIsIgnored) {
  fake::add_installed_device(fake::multi_sz({u"tap0901"}), u"Quarro LAN", 1);
  answer([](const platform::Command&) -> ProcessResult {
    // Exit status 5 with output on both streams is not treated as failure. The already installed
    // and named device is opened, so only pnputil appears.
    return platform::ProcessOutput{5, bytes("boom"), bytes("x")};
  });
  std::optional<tap_windows::TapAdapter> slot;
  ASSERT_TRUE(install_and_open_tap_device(slot));
  EXPECT_TRUE(slot);
  EXPECT_THAT(programs(), ElementsAre("pnputil"));
  EXPECT_THAT(infos(), ElementsAre(kInstalling, kSettingUp, kOpened));
}

TEST_F(ManageTap, AdapterFailuresBecomeOpenOrCreateTap) {
  std::optional<tap_windows::TapAdapter> slot;
  // No driver in the store.
  answer();
  auto no_driver = install_and_open_tap_device(slot);
  ASSERT_FALSE(no_driver);
  EXPECT_EQ(no_driver.error().display(), "Failed to open or create TAP: No driver found");
  // With no driver, the "Setting up" record is logged but "TAP device opened" is not, and the
  // error gets the "Failed to open or create TAP" prefix.
  EXPECT_THAT(infos(), ElementsAre(kInstalling, kSettingUp));

  // netsh fails: the new device stays under its default alias, its file closed.
  fake::reset();
  logs_->clear();
  fake::add_driver({fake::multi_sz({u"tap0901"}), 1});
  answer({}, [](const platform::Command&) -> ProcessResult { return platform::ProcessOutput{1, {}, {}}; });
  auto rename_failed = install_and_open_tap_device(slot);
  ASSERT_FALSE(rename_failed);
  EXPECT_EQ(rename_failed.error().display(), "Failed to open or create TAP: Failed to execute netsh");
  EXPECT_FALSE(slot);
  // The created device is not removed after the rename fails. It stays present under "Ethernet 2",
  // which the lookup on the next line relies on, and the zero count of open files shows that its
  // handle was closed.
  ASSERT_EQ(fake::devices().size(), 1u);
  EXPECT_TRUE(fake::devices()[0].present);
  auto luid = platform::ConvertInterfaceAliasToLuid(u"Ethernet 2");
  ASSERT_TRUE(luid);
  EXPECT_EQ(fake::interface_info(*luid)->open_files, 0);
}

TEST_F(ManageTap, OpenFailureOfAnotherKindDoesNotCreate) {
  fake::add_installed_device(fake::multi_sz({u"tap0901"}), u"Quarro LAN", 1);
  fake::add_driver({fake::multi_sz({u"tap0901"}), 1});
  // An open that fails with access denied rather than "not found" must not lead to creating a
  // device. The error is shown in its HRESULT form, the device count stays 1, and netsh never
  // runs.
  fake::fail("CreateFileW", platform::ERROR_ACCESS_DENIED);
  answer();
  std::optional<tap_windows::TapAdapter> slot;
  auto result = install_and_open_tap_device(slot);
  ASSERT_FALSE(result);
  const auto expected = platform::IoError::from_win32_hresult(platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(result.error().display(), "Failed to open or create TAP: " + expected.display());
  EXPECT_EQ(fake::devices().size(), 1u);
  EXPECT_THAT(programs(), ElementsAre("pnputil"));
}

TEST_F(ManageTap, Scripts) {
  // The same parameters are used for New- and Set-NetQosPolicy. With -ErrorAction Stop, a failing
  // New jumps to the catch, so an existing policy is updated instead.
  const std::string parameters =
      "-Name 'Quarro LAN Adapter' -PolicyStore ActiveStore -IPSrcPrefixMatchCondition 10.0.0.2 "
      "-ThrottleRateActionBitsPerSecond 1000000";
  EXPECT_EQ(
      speed_limit_script({10, 0, 0, 2}, 1000000),
      "try { New-NetQosPolicy " + parameters + " -ErrorAction Stop } catch { Set-NetQosPolicy " + parameters + " }");
  EXPECT_EQ(network_profile_script(), "Set-NetConnectionProfile -InterfaceAlias 'Quarro LAN' -NetworkCategory Private");
  EXPECT_EQ(remove_speed_limit_script(),
            "Remove-NetQosPolicy 'Quarro LAN Adapter' -PolicyStore ActiveStore -Confirm:$false");
}

TEST_F(ManageTap, SpeedLimitPolicyRunsPowershellAndLogsFailures) {
  struct Case {
    const char* what;
    ProcessResult answer;
    std::optional<std::string> logged;
  };
  const auto start_error = platform::IoError::from_os(platform::ERROR_ACCESS_DENIED);
  // Failure output is stdout rendered as a list of decimal byte values: 'N', 'o', 0xFF and '\n'
  // become [78, 111, 255, 10], and empty stdout gives []. Stderr is not logged, so "ignored" never
  // appears. A start error is logged by its own display text.
  const Case cases[] = {
      {"success", platform::ProcessOutput{0, bytes("ok"), {}}, std::nullopt},
      {"empty output", platform::ProcessOutput{1, {}, bytes("ignored")},
       "Failed to set speed limit network Qos policy: []"},
      {"output bytes", platform::ProcessOutput{1, {'N', 'o', 0xFF, '\n'}, {}},
       "Failed to set speed limit network Qos policy: [78, 111, 255, 10]"},
      {"start fails", std::unexpected(start_error), start_error.display()},
  };
  for (const auto& c : cases) {
    fake::reset();
    logs_->clear();
    // The handler captures c by reference. This is valid because the call that uses it runs within
    // the same loop pass.
    fake::set_process_handler([&](const platform::Command&) { return c.answer; });
    set_speed_limit_policy({198, 18, 0, 2}, 2500000);
    const auto started = fake::processes();
    ASSERT_EQ(started.size(), 1u) << c.what;
    EXPECT_EQ(started[0].command.program, "powershell");
    EXPECT_THAT(started[0].command.args, ElementsAre("-Command", speed_limit_script({198, 18, 0, 2}, 2500000)));
    EXPECT_EQ(started[0].command.stdin_mode, platform::Stdio::Null);
    EXPECT_EQ(started[0].command.stdout_mode, platform::Stdio::Capture);
    EXPECT_EQ(started[0].command.stderr_mode, platform::Stdio::Capture);
    const auto errors = logs_->messages(Level::Error);
    if (c.logged) {
      EXPECT_THAT(errors, ElementsAre(*c.logged)) << c.what;
      // Errors are logged under the windows_vpn_service target, not the manage_tap_windows target
      // used for the install message.
      EXPECT_TRUE(logs_->contains(Level::Error, "quarro_lan_client::windows_vpn_service", *c.logged));
    } else {
      EXPECT_TRUE(logs_->records().empty()) << c.what;
    }
  }
}

TEST_F(ManageTap, ProfileFailureLogsStandardErrorLossily) {
  // For the profile, stderr is logged rather than stdout. The invalid 0xFF byte becomes the UTF-8
  // replacement character EF BF BD, and the stdout text does not appear.
  fake::set_process_handler([](const platform::Command&) -> ProcessResult {
    return platform::ProcessOutput{1, bytes("stdout text"), {'N', 'o', ' ', 'a', 'l', 'i', 'a', 's', 0xFF}};
  });
  set_network_profile_private();
  ASSERT_EQ(fake::processes().size(), 1u);
  EXPECT_THAT(fake::processes()[0].command.args, ElementsAre("-Command", network_profile_script()));
  EXPECT_THAT(logs_->messages(Level::Error),
              ElementsAre("Setting profile for Quarro LAN to private failed: No alias\xEF\xBF\xBD"));

  logs_->clear();
  // A default ProcessOutput leads to no log record at all, so the earlier error came from the
  // scripted exit status 1.
  fake::set_process_handler([](const platform::Command&) -> ProcessResult { return platform::ProcessOutput{}; });
  set_network_profile_private();
  EXPECT_TRUE(logs_->records().empty());
}

TEST_F(ManageTap, RemovePolicyStartsPowershellWithoutWaiting) {
  // The removal is started and not waited for, with all three streams inherited. Success therefore
  // means only that powershell started.
  ASSERT_TRUE(remove_speed_limit_policy());
  const auto started = fake::processes();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0].waited);
  EXPECT_EQ(started[0].command.program, "powershell");
  EXPECT_THAT(started[0].command.args, ElementsAre("-Command", remove_speed_limit_script()));
  EXPECT_EQ(started[0].command.stdin_mode, platform::Stdio::Inherit);
  EXPECT_EQ(started[0].command.stdout_mode, platform::Stdio::Inherit);
  EXPECT_EQ(started[0].command.stderr_mode, platform::Stdio::Inherit);

  const auto start_error = platform::IoError::from_os(platform::ERROR_FILE_NOT_FOUND);
  // A start error is returned to the caller unchanged rather than logged, unlike the stale removal
  // in the next test.
  fake::set_process_handler([&](const platform::Command&) -> ProcessResult { return std::unexpected(start_error); });
  auto failed = remove_speed_limit_policy();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), start_error);
}

TEST_F(ManageTap, StaleRemovalRunsTheSameScriptAndWaits) {
  struct Case {
    const char* what;
    ProcessResult answer;
    bool logged;
  };
  const auto start_error = platform::IoError::from_os(platform::ERROR_FILE_NOT_FOUND);
  // The stale removal waits. A non-zero exit such as "no such policy" produces no log record, and
  // only a failed start is logged, at Warn level.
  const Case cases[] = {
      {"removed", platform::ProcessOutput{0, {}, {}}, false},
      {"no such policy", platform::ProcessOutput{1, {}, bytes("No MSFT_NetQosPolicySettingData objects found")}, false},
      {"start fails", std::unexpected(start_error), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    logs_->clear();
    fake::set_process_handler([&](const platform::Command&) { return c.answer; });
    remove_stale_speed_limit_policy();
    const auto started = fake::processes();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].waited);
    EXPECT_EQ(started[0].command.program, "powershell");
    EXPECT_THAT(started[0].command.args, ElementsAre("-Command", remove_speed_limit_script()));
    EXPECT_EQ(started[0].command.stdin_mode, platform::Stdio::Null);
    if (c.logged) {
      EXPECT_THAT(logs_->messages(Level::Warn), ElementsAre(start_error.display()));
    } else {
      EXPECT_TRUE(logs_->records().empty());
    }
  }
}

}  // namespace
}  // namespace manage_tap_windows
