// The stand-in programs' command forms, the driver package format and the
// driver store.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "driver_store.hpp"
#include "platform_testing/host_root.hpp"
#include "qos.hpp"
#include "standin_commands.hpp"

namespace platform::host {
namespace {

using TempRoot = platform::testing::TempHostRoot;
using Args = std::vector<std::string>;

// The scripts exactly as the adapter set-up builds them.
const std::string kParams =
    "-Name 'Quarro LAN Adapter' -PolicyStore ActiveStore -IPSrcPrefixMatchCondition 10.0.0.2 "
    "-ThrottleRateActionBitsPerSecond 1000000";
// Create-or-update script: New-NetQosPolicy with -ErrorAction Stop, and Set-NetQosPolicy with the
// same parameters in the catch block.
const std::string kSpeedScript =
    "try { New-NetQosPolicy " + kParams + " -ErrorAction Stop } catch { Set-NetQosPolicy " + kParams + " }";

TEST(HostStandins, PowershellAcceptsExactlyTheThreeScripts) {
  auto speed = standins::parse_powershell({"-Command", kSpeedScript});
  ASSERT_TRUE(speed.has_value()) << speed.error();
  // std::get throws if the parse gave another command kind, and the test then fails.
  const auto& qos_cmd = std::get<standins::NewOrSetQosPolicy>(*speed);
  EXPECT_EQ(qos_cmd.create.name, "Quarro LAN Adapter");
  EXPECT_EQ(qos_cmd.create.source, (std::array<std::uint8_t, 4>{10, 0, 0, 2}));
  // A bare address in -IPSrcPrefixMatchCondition is read as a /32 prefix.
  EXPECT_EQ(qos_cmd.create.prefix_length, 32u);
  EXPECT_EQ(qos_cmd.create.bits_per_second, 1000000u);
  // Both halves of the script carry the same parameters, so the create and update parts must come
  // out equal.
  EXPECT_EQ(qos_cmd.update, qos_cmd.create);

  auto remove = standins::parse_powershell(
      {"-Command", "Remove-NetQosPolicy 'Quarro LAN Adapter' -PolicyStore ActiveStore -Confirm:$false"});
  ASSERT_TRUE(remove.has_value());
  EXPECT_EQ(std::get<standins::RemoveQosPolicy>(*remove).name, "Quarro LAN Adapter");

  auto profile = standins::parse_powershell(
      {"-Command", "Set-NetConnectionProfile -InterfaceAlias 'It''s LAN' -NetworkCategory Private"});
  ASSERT_TRUE(profile.has_value());
  // Inside single quotes a doubled quote stands for one, so 'It''s LAN' becomes It's LAN.
  EXPECT_EQ(std::get<standins::SetProfilePrivate>(*profile).alias, "It's LAN");

  // Refused, in order: no arguments, -Command with no script, lower-case -command, a category
  // other than Private, a second command appended, an unclosed quote, a removal without
  // -Confirm:$false, an empty name, New without -ErrorAction Stop, a command after the full
  // script, an octet of 256, a rate written with an exponent, and a third argument.
  const std::vector<Args> rejected = {
      {},
      {"-Command"},
      {"-command", "Set-NetConnectionProfile -InterfaceAlias 'x' -NetworkCategory Private"},
      {"-Command", "Set-NetConnectionProfile -InterfaceAlias 'x' -NetworkCategory Public"},
      {"-Command", "Set-NetConnectionProfile -InterfaceAlias 'x' -NetworkCategory Private; Remove-Item C:\\"},
      {"-Command", "Set-NetConnectionProfile -InterfaceAlias 'x -NetworkCategory Private"},
      {"-Command", "Remove-NetQosPolicy 'x' -PolicyStore ActiveStore"},
      {"-Command", "Remove-NetQosPolicy '' -PolicyStore ActiveStore -Confirm:$false"},
      {"-Command", "try { New-NetQosPolicy " + kParams + " } catch { Set-NetQosPolicy " + kParams + " }"},
      {"-Command", kSpeedScript + " ; calc"},
      {"-Command",
       "try { New-NetQosPolicy -Name 'a' -PolicyStore ActiveStore -IPSrcPrefixMatchCondition 10.0.0.256 "
       "-ThrottleRateActionBitsPerSecond 1 -ErrorAction Stop } catch { Set-NetQosPolicy -Name 'a' "
       "-PolicyStore ActiveStore -IPSrcPrefixMatchCondition 10.0.0.1 -ThrottleRateActionBitsPerSecond 1 }"},
      {"-Command",
       "try { New-NetQosPolicy -Name 'a' -PolicyStore ActiveStore -IPSrcPrefixMatchCondition 10.0.0.1 "
       "-ThrottleRateActionBitsPerSecond 1e6 -ErrorAction Stop } catch { Set-NetQosPolicy -Name 'a' "
       "-PolicyStore ActiveStore -IPSrcPrefixMatchCondition 10.0.0.1 -ThrottleRateActionBitsPerSecond 1 }"},
      {"-Command", "Get-Process", "extra"},
  };
  for (const auto& args : rejected) {
    auto parsed = standins::parse_powershell(args);
    EXPECT_FALSE(parsed.has_value()) << (args.size() > 1 ? args[1] : "");
    std::string out, err;
    // Each refused form also makes powershell_main return non-zero and write a message to err.
    EXPECT_NE(standins::powershell_main(args, out, err), 0);
    EXPECT_FALSE(err.empty());
  }
}

TEST(HostStandins, NetshAndPnputilAcceptOnlyTheirOneForm) {
  // name= and newname= arrive as arguments of their own, each followed by its value.
  auto rename = standins::parse_netsh({"int", "set", "int", "name=", "Ethernet 2", "newname=", "Quarro LAN"});
  ASSERT_TRUE(rename.has_value());
  EXPECT_EQ(rename->old_alias, "Ethernet 2");
  EXPECT_EQ(rename->new_alias, "Quarro LAN");
  // Refused: values joined to name= and newname=, an empty old name, an extra admin= argument, and
  // a different netsh command.
  for (const Args& args : std::vector<Args>{{"int", "set", "int", "name=Ethernet", "newname=Quarro"},
                                            {"int", "set", "int", "name=", "", "newname=", "x"},
                                            {"int", "set", "int", "name=", "a", "newname=", "b", "admin=disabled"},
                                            {"interface", "ip", "set", "address", "x", "static", "1.2.3.4"}}) {
    EXPECT_FALSE(standins::parse_netsh(args).has_value());
    std::string out, err;
    EXPECT_NE(standins::netsh_main(args, out, err), 0);
    EXPECT_FALSE(err.empty());
  }

  // Only /add-driver, an inf path and /install parse, and the path is kept as given.
  EXPECT_EQ(standins::parse_pnputil({"/add-driver", "C:\\x\\OemVista.inf", "/install"})->inf, "C:\\x\\OemVista.inf");
  for (const Args& args : std::vector<Args>{
           {"/add-driver", "x.inf"}, {"/delete-driver", "oem0.inf"}, {"/add-driver", "x.inf", "/install", "/reboot"}}) {
    std::string out, err;
    // Any other form, whether /install is missing, /reboot is added or /delete-driver is used,
    // exits with 87 and writes to err.
    EXPECT_EQ(standins::pnputil_main(args, out, err), 87);
    EXPECT_FALSE(err.empty());
  }
}

TEST(HostStandins, SpeedLimitBecomesAnHtbClassForTheSourceAddress) {
  standins::QosParameters p{"Quarro LAN Adapter", {10, 0, 0, 2}, 32, 1000000};
  // The second of the three argument lists makes class 1:1 under parent 1: with rate and ceil both
  // set to the policy's bits per second.
  const auto cmds = qos::apply_commands("qtap0", p);
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1], (Args{"class", "add", "dev", "qtap0", "parent", "1:", "classid", "1:1", "htb", "rate",
                           "1000000bit", "ceil", "1000000bit"}));
  // Element 14 of the third list carries the source address with its prefix length.
  EXPECT_EQ(cmds[2][14], "10.0.0.2/32");
  EXPECT_EQ(qos::clear_command("qtap0"), (Args{"qdisc", "del", "dev", "qtap0", "root"}));
}

// A minimal package: one NTamd64 manufacturer entry, one model with two hardware ids, an install
// section, and %P% and %D% tokens resolved from [Strings]; the ';' comments at the start and at
// the end of a line must be skipped.
const char* kInf = R"(; test package
[Version]
Signature = "$Windows NT$"
Class = Net
ClassGuid = {4D36E972-E325-11CE-BFC1-08002BE10318}
Provider = %P%
DriverVer = 09/27/2019,9.24.2.601

[Manufacturer]
%P% = m, NTamd64

[m.NTamd64]
%D% = inst, TAP0901, compat1 ; trailing comment

[inst]
*IfType = 6

[Strings]
P = "Test Provider"
D = "Test adapter"
)";

// Replaces the first occurrence only; from must be present, because find returning npos makes
// replace throw.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(HostDriverStore, InfParsesVersionIdsAndStrings) {
  auto pkg = drivers::parse_inf(kInf);
  ASSERT_TRUE(pkg.has_value()) << pkg.error();
  EXPECT_EQ(pkg->version, (9ull << 48) | (24ull << 32) | (2ull << 16) | 601ull);
  EXPECT_EQ(pkg->provider, "Test Provider");
  ASSERT_EQ(pkg->models.size(), 1u);
  EXPECT_EQ(pkg->models[0].description, "Test adapter");
  EXPECT_EQ(pkg->models[0].hardware_ids, (std::vector<std::string>{"TAP0901", "compat1"}));
  // 2019-09-27 as a FILETIME: days since 1601-01-01 times 10^7 s.
  EXPECT_EQ(pkg->date_filetime, 152940ull * 864000000000ull);

  // Each pair changes one line of the good package, and each result must be refused: a three-part
  // version, a part of 65536, month 13, no DriverVer, another ClassGuid, a model without hardware
  // ids, a renamed install section, and no Signature.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"DriverVer = 09/27/2019,9.24.2.601", "DriverVer = 09/27/2019,9.24.2"},
      {"DriverVer = 09/27/2019,9.24.2.601", "DriverVer = 09/27/2019,9.24.2.65536"},
      {"DriverVer = 09/27/2019,9.24.2.601", "DriverVer = 13/27/2019,9.24.2.601"},
      {"DriverVer = 09/27/2019,9.24.2.601", ""},
      {"ClassGuid = {4D36E972-E325-11CE-BFC1-08002BE10318}", "ClassGuid = {4D36E96B-E325-11CE-BFC1-08002BE10318}"},
      {"%D% = inst, TAP0901, compat1", "%D% = inst"},
      {"[inst]", "[other]"},
      {"Signature = \"$Windows NT$\"", ""},
  };
  for (const auto& [from, to] : broken) {
    EXPECT_FALSE(drivers::parse_inf(replace(kInf, from, to)).has_value()) << to;
  }
}

TEST(HostDriverStore, PnputilStoresAValidPackageOnceAndRefusesOthers) {
  TempRoot root;
  const auto dir = root.path() / "pkg";
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string good = write("OemVista.inf", kInf);
  const std::string newer = write("newer.inf", replace(kInf, "9.24.2.601", "9.24.3.0"));
  // bad has no [Manufacturer] section, so it lists no models.
  const std::string bad = write("bad.inf", replace(kInf, "[Manufacturer]", "[Nothing]"));

  struct Case {
    std::string inf;
    int status;
    std::size_t stored_after;
  };
  // The cases run in order on one store: the good package twice is stored once, the newer version
  // adds a second entry, and the bad and missing files exit with 13 and 2 and add nothing.
  for (const Case& c : {Case{good, 0, 1}, Case{good, 0, 1}, Case{newer, 0, 2}, Case{bad, 13, 2},
                        Case{(dir / "missing.inf").string(), 2, 2}}) {
    std::string out, err;
    EXPECT_EQ(standins::pnputil_main({"/add-driver", c.inf, "/install"}, out, err), c.status) << c.inf << err;
    // err gets text exactly when the status is non-zero, so repeating an add already stored is
    // silent.
    EXPECT_EQ(err.empty(), c.status == 0) << c.inf;
    EXPECT_EQ(drivers::stored_packages().size(), c.stored_after) << c.inf;
  }
  const auto stored = drivers::stored_packages();
  // The first package stored is published as oem0.inf, and the second entry holds the newer
  // 9.24.3.0.
  EXPECT_EQ(stored[0].published_name, "oem0.inf");
  EXPECT_EQ(stored[1].package.version, (9ull << 48) | (24ull << 32) | (3ull << 16));
}

}  // namespace
}  // namespace platform::host
