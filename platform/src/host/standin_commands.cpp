/*
 * Parses the exact argument lists of pnputil, netsh and powershell into typed commands, then
 * carries each one out against this host's driver store, interface list, QoS rules and registry.
 * Each *_main parses first and, on failure, writes the parser's message to err, so only a parsed
 * command reaches the host modules. PowerShell scripts are matched by a Script cursor that
 * consumes fixed literals, single-quoted strings and space-delimited words in order. Output and
 * error text are appended, never replaced, and the returned int is the exit status.
 */
#include "standin_commands.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

#include "devices.hpp"
#include "driver_store.hpp"
#include "interfaces.hpp"
#include "platform/guid.hpp"
#include "platform/io_error.hpp"
#include "qos.hpp"
#include "registry_store.hpp"

namespace platform::host::standins {

// ---- parsing -----------------------------------------------------------------

std::expected<AddDriver, std::string> parse_pnputil(const std::vector<std::string>& args) {
  // Exactly three arguments in this order. An empty INF path is refused here, so the filesystem
  // calls below never see one, and reordered flags such as /install before the path fail.
  if (args.size() != 3 || args[0] != "/add-driver" || args[2] != "/install" || args[1].empty()) {
    return std::unexpected(std::string("Usage: pnputil /add-driver <filename.inf> /install"));
  }
  return AddDriver{args[1]};
}

std::expected<RenameInterface, std::string> parse_netsh(const std::vector<std::string>& args) {
  static const char* kSyntax = "The syntax supplied for this command is not valid. Check help for the correct syntax.";
  // Seven tokens in all: the `name=` and `newname=` markers are separate arguments, so `name=eth0`
  // as one token is refused. Both aliases must be non-empty, though they may be equal.
  if (args.size() != 7 || args[0] != "int" || args[1] != "set" || args[2] != "int" || args[3] != "name=" ||
      args[5] != "newname=" || args[4].empty() || args[6].empty()) {
    return std::unexpected(std::string(kSyntax));
  }
  return RenameInterface{args[4], args[6]};
}

namespace {

// A cursor over the script text; every step matches exactly or fails.
class Script {
 public:
  explicit Script(std::string_view text) : text_(text) {}
  // Consumes the word only on an exact prefix match, and on a mismatch the cursor does not move.
  bool literal(std::string_view word) {
    if (!text_.starts_with(word)) return false;
    text_.remove_prefix(word.size());
    return true;
  }
  // A single-quoted PowerShell string: '' stands for one quote.
  std::optional<std::string> quoted() {
    if (!literal("'")) return std::nullopt;
    std::string out;
    // Scanning stops at the first quote not followed by another one. For example, 'it''s' yields
    // it's, and the cursor is left just after the closing quote.
    while (!text_.empty()) {
      char c = text_.front();
      text_.remove_prefix(1);
      if (c != '\'') {
        out.push_back(c);
        continue;
      }
      if (text_.starts_with("'")) {
        text_.remove_prefix(1);
        out.push_back('\'');
        continue;
      }
      return out;
    }
    // The text ended before a closing quote, so the unterminated string is rejected.
    return std::nullopt;
  }
  // Text up to the next space (or the end).
  std::string_view word() {
    // With no space, npos makes substr take the rest of the text. The space itself is left in
    // place for the next literal, which begins with it.
    auto sp = text_.find(' ');
    std::string_view w = text_.substr(0, sp);
    text_.remove_prefix(w.size());
    return w;
  }
  bool done() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// Reads the four QoS arguments in their fixed order, and any deviation, including an extra space,
// yields nullopt. Without a /len suffix, prefix_length keeps its default of 32.
std::optional<QosParameters> qos_parameters(Script& s) {
  QosParameters p;
  if (!s.literal("-Name ")) return std::nullopt;
  auto name = s.quoted();
  if (!name || name->empty()) return std::nullopt;
  p.name = *name;
  if (!s.literal(" -PolicyStore ActiveStore -IPSrcPrefixMatchCondition ")) return std::nullopt;
  std::string prefix(s.word());
  if (auto slash = prefix.find('/'); slash != std::string::npos) {
    std::string len = prefix.substr(slash + 1);
    prefix.resize(slash);
    if (len.empty() || len.size() > 2 || len.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    p.prefix_length = static_cast<unsigned>(std::stoul(len));
    if (p.prefix_length > 32) return std::nullopt;
  }
  in_addr addr{};
  if (::inet_pton(AF_INET, prefix.c_str(), &addr) != 1) return std::nullopt;
  std::memcpy(p.source.data(), &addr, 4);
  if (!s.literal(" -ThrottleRateActionBitsPerSecond ")) return std::nullopt;
  std::string_view rate = s.word();
  // At most 19 digits keeps the value below 10^19, which fits the 64-bit unsigned accumulator
  // below without wrapping. Empty or non-digit input is refused.
  if (rate.empty() || rate.size() > 19 || rate.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : rate) p.bits_per_second = p.bits_per_second * 10 + static_cast<std::uint64_t>(c - '0');
  return p;
}

// Tries each script form on a fresh cursor. Once a form's leading literal matches, the parse
// commits to that form, so a malformed body returns nullopt instead of falling through to the next
// one. Every form must consume the whole text.
std::optional<PowershellCommand> parse_script(std::string_view text) {
  {
    Script s(text);
    if (s.literal("try { New-NetQosPolicy ")) {
      auto create = qos_parameters(s);
      if (!create || !s.literal(" -ErrorAction Stop } catch { Set-NetQosPolicy ")) return std::nullopt;
      auto update = qos_parameters(s);
      // The create and update parameter sets are parsed independently and need not be equal.
      if (!update || !s.literal(" }") || !s.done()) return std::nullopt;
      return NewOrSetQosPolicy{*create, *update};
    }
  }
  {
    Script s(text);
    if (s.literal("Remove-NetQosPolicy ")) {
      auto name = s.quoted();
      if (!name || name->empty() || !s.literal(" -PolicyStore ActiveStore -Confirm:$false") || !s.done()) {
        return std::nullopt;
      }
      return RemoveQosPolicy{*name};
    }
  }
  {
    Script s(text);
    if (s.literal("Set-NetConnectionProfile -InterfaceAlias ")) {
      auto alias = s.quoted();
      // Unlike the policy name, an empty alias is not refused by the parser.
      if (!alias || !s.literal(" -NetworkCategory Private") || !s.done()) return std::nullopt;
      return SetProfilePrivate{*alias};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<PowershellCommand, std::string> parse_powershell(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "-Command") {
    return std::unexpected(std::string("powershell: only -Command followed by one script is supported here"));
  }
  auto command = parse_script(args[1]);
  // The full script is echoed back, so the caller sees exactly which text was refused.
  if (!command) return std::unexpected("powershell: unsupported script: " + args[1]);
  return *command;
}

// ---- the programs ------------------------------------------------------------

int pnputil_main(const std::vector<std::string>& args, std::string& out, std::string& err) {
  auto cmd = parse_pnputil(args);
  if (!cmd) {
    err += cmd.error() + "\n";
    return 87;  // ERROR_INVALID_PARAMETER
  }
  // The header line is printed before the file check, so a missing file still shows its name in
  // out.
  out += "PnP Utility\n\nAdding driver package:  " + std::filesystem::path(cmd->inf).filename().string() + "\n";
  std::error_code ec;
  // The error_code overload keeps filesystem errors from throwing, and any failure is reported as
  // file not found.
  if (!std::filesystem::is_regular_file(cmd->inf, ec)) {
    err += "Failed to add driver package: The system cannot find the file specified.\n";
    return 2;  // ERROR_FILE_NOT_FOUND
  }
  auto added = drivers::add_package(cmd->inf);
  if (!added) {
    err += "Failed to add driver package: " + added.error() + "\n";
    return 13;  // ERROR_INVALID_DATA
  }
  // Both a new package and one already in the store exit with 0; only the message differs.
  out += added->already_present ? "Driver package added successfully. (Already exists in the system)\n"
                                : "Driver package added successfully.\n";
  out += "Published Name:         " + added->published_name + "\n";
  return 0;
}

int netsh_main(const std::vector<std::string>& args, std::string& /*out*/, std::string& err) {
  auto cmd = parse_netsh(args);
  if (!cmd) {
    err += cmd.error() + "\n";
    return 1;
  }
  auto all = interfaces();
  if (!all) {
    err += "The interface list cannot be read.\n";
    return 1;
  }
  auto target = interface_by_alias(*all, cmd->old_alias);
  if (!target) {
    err += "An interface with this name is not registered with the router.\n";
    return 1;
  }
  // Renaming to the same alias skips the clash check, because the target itself would match. Any
  // other alias already in use is refused before set_interface_alias runs.
  if (cmd->new_alias != cmd->old_alias && interface_by_alias(*all, cmd->new_alias)) {
    err += "Cannot create a file when that file already exists.\n";
    return 1;
  }
  if (auto r = set_interface_alias(target->ifindex, cmd->new_alias); !r) {
    err += "The interface could not be renamed.\n";
    return 1;
  }
  return 0;
}

namespace {

// Builds a multi-line ObjectNotFound error record from the cmdlet, class, property and value. The
// script is shown cut to 70 characters, with " ..." appended when it is longer, and the tilde
// underline matches the shown length.
std::string not_found(std::string_view cmdlet, std::string_view cim_class, std::string_view property,
                      const std::string& value, std::string_view script) {
  std::string line = std::string(cmdlet) + " : No " + std::string(cim_class) + " objects found with property '" +
                     std::string(property) + "' equal to '" + value +
                     "'.  Verify the value of the property and retry.\n";
  std::string shown(script.substr(0, 70));
  line += "At line:1 char:1\n+ " + shown + (script.size() > 70 ? " ..." : "") + "\n";
  line += "+ " + std::string(shown.size(), '~') + "\n";
  line += "    + CategoryInfo          : ObjectNotFound: (" + value + ":String) [" + std::string(cmdlet) +
          "], CimJobException\n";
  line += "    + FullyQualifiedErrorId : CmdletizationQuery_NotFound_" + std::string(property) + "," +
          std::string(cmdlet) + "\n";
  return line;
}

constexpr const char* kProfilesKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
constexpr std::uint32_t kCategoryPrivate = 1;

}  // namespace

int powershell_main(const std::vector<std::string>& args, std::string& /*out*/, std::string& err) {
  auto cmd = parse_powershell(args);
  if (!cmd) {
    err += cmd.error() + "\n";
    return 1;
  }
  // args has exactly two entries here, since parse_powershell succeeded.
  const std::string& script = args[1];
  if (auto* qos_cmd = std::get_if<NewOrSetQosPolicy>(&*cmd)) {
    // A successful create ends the command, and the create error is discarded. Only when create
    // fails is update tried, following the try/catch form of the script.
    if (qos::create(qos_cmd->create)) return 0;
    auto updated = qos::update(qos_cmd->update);
    if (updated) return 0;
    err += updated.error();
    // Appends a newline only when the update error does not already end with one.
    if (!updated.error().ends_with("\n")) err += "\n";
    return 1;
  }
  if (auto* remove = std::get_if<RemoveQosPolicy>(&*cmd)) {
    qos::remove_unrecorded_rules();
    if (!qos::find(remove->name)) {
      err += not_found("Remove-NetQosPolicy", "MSFT_NetQosPolicySettingData", "Name", remove->name, script);
      return 1;
    }
    if (auto r = qos::remove(remove->name); !r) {
      err += r.error() + "\n";
      return 1;
    }
    return 0;
  }
  // Only this alternative remains after the two get_if checks, so std::get cannot throw.
  const auto& profile = std::get<SetProfilePrivate>(*cmd);
  auto all = interfaces();
  // A failed read of the interface list is reported the same way as an unknown alias.
  auto target = all ? interface_by_alias(*all, profile.alias) : std::nullopt;
  if (!target) {
    err += not_found("Set-NetConnectionProfile", "MSFT_NetConnectionProfile", "InterfaceAlias", profile.alias, script);
    return 1;
  }
  // The profile key is named by the interface GUID in text form, beneath the Profiles key.
  const auto key = devices::hklm(std::string(kProfilesKey) + "\\" + guid_text(target->guid));
  int e = reg::create_key(key);
  // Each step runs only if the previous one returned 0, so e holds the first failure's code, which
  // is passed to errno_message.
  if (e == 0) e = reg::set_value(key, {"ProfileName", reg::kRegSz, reg::sz_data(profile.alias)});
  if (e == 0) e = reg::set_value(key, {"Category", reg::kRegDword, reg::dword_data(kCategoryPrivate)});
  if (e != 0) {
    err += std::string("Set-NetConnectionProfile : ") + platform::errno_message(e) + "\n";
    return 1;
  }
  return 0;
}

}  // namespace platform::host::standins
