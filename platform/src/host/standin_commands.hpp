#pragma once
// The host's stand-ins for pnputil, netsh and powershell: the exact command
// forms this program runs, parsed strictly, and what each does on this host.
// Anything else is refused with a message and a non-zero status.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace platform::host::standins {

// pnputil /add-driver <inf> /install
struct AddDriver {
  std::string inf;
};
std::expected<AddDriver, std::string> parse_pnputil(const std::vector<std::string>& args);

// netsh int set int name= <old> newname= <new>
struct RenameInterface {
  std::string old_alias;
  std::string new_alias;
};
std::expected<RenameInterface, std::string> parse_netsh(const std::vector<std::string>& args);

// -Name '<name>' -PolicyStore ActiveStore -IPSrcPrefixMatchCondition <ip>
// -ThrottleRateActionBitsPerSecond <bits>
struct QosParameters {
  std::string name;
  std::array<std::uint8_t, 4> source{};
  unsigned prefix_length = 32;
  std::uint64_t bits_per_second = 0;
  friend bool operator==(const QosParameters&, const QosParameters&) = default;
};
// try { New-NetQosPolicy <p> -ErrorAction Stop } catch { Set-NetQosPolicy <p> }
struct NewOrSetQosPolicy {
  QosParameters create;
  QosParameters update;
};
// Remove-NetQosPolicy '<name>' -PolicyStore ActiveStore -Confirm:$false
struct RemoveQosPolicy {
  std::string name;
};
// Set-NetConnectionProfile -InterfaceAlias '<alias>' -NetworkCategory Private
struct SetProfilePrivate {
  std::string alias;
};
using PowershellCommand = std::variant<NewOrSetQosPolicy, RemoveQosPolicy, SetProfilePrivate>;
// `args` as given to powershell: "-Command" and the script.
std::expected<PowershellCommand, std::string> parse_powershell(const std::vector<std::string>& args);

// The programs: arguments without the program name; what they print goes
// to `out` and `err`; the result is the exit status.
int pnputil_main(const std::vector<std::string>& args, std::string& out, std::string& err);
int netsh_main(const std::vector<std::string>& args, std::string& out, std::string& err);
int powershell_main(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace platform::host::standins
