/*
 * Checks and parses the process arguments against four switches and runs exactly one branch.
 * `run_main` first rejects any argument that is not UTF-8, then removes the automation switch,
 * then parses. An early exit (help or a parse error) writes its text to `out` or `err` and returns
 * before any branch runs. Otherwise the first set flag in the order install, uninstall,
 * dispatcher, delete-tap picks the branch, and the app runs only when none is set.
 * `process_branches` supplies the real branches, and each one sends a failure through
 * `unwrap_failed`, which panics.
 */
#include "quarro_main/main_entry.hpp"

#include <fmt/format.h>

#include <array>

#include "base/panic.hpp"
#include "platform/module.hpp"
#include "platform/service_control.hpp"
#include "platform/utf16.hpp"
#include "quarro_app/app.hpp"
#include "tap_windows/tap_adapter.hpp"
#include "windows_vpn_service/service_control.hpp"
#include "windows_vpn_service/service_main.hpp"
#include "windows_vpn_service/service_registration.hpp"

namespace quarro_main {

namespace {

// `parse_main_args` reads `present` by index in this order, and the usage text lists the switches
// in it too, so reordering this table means changing the `MainArgs` construction as well.
constexpr std::array<process_entry::OptionDef, 4> kMainSwitches{{
    {"--vpn-admin-helper", "run in a service as admin for the quarro vpn", false, ""},
    {"--install-service", "install service", false, ""},
    {"--uninstall-service", "uninstall service", false, ""},
    {"--delete-tap", "delete the TAP device we installed", false, ""},
}};
constexpr std::string_view kMainDescription = "Quarro LAN client";

}  // namespace

void unwrap_failed(const std::string& debug_form, std::source_location location) {
  base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: {}", debug_form), location);
}

std::expected<MainArgs, process_entry::EarlyExit> parse_main_args(std::span<const std::string> args) {
  // The usage text and the "Run … --help" hint use only the final path component of `args[0]`. An
  // empty span yields an empty name.
  std::vector<std::string> command{process_entry::command_name_of(args.empty() ? std::string_view() : args[0])};
  auto parsed = process_entry::parse_command_line(command, args.empty() ? args : args.subspan(1), kMainSwitches,
                                                  kMainDescription);
  if (!parsed) return std::unexpected(parsed.error());
  // Indices 0–3 map one-to-one onto the table entries above.
  return MainArgs{parsed->present[0], parsed->present[1], parsed->present[2], parsed->present[3]};
}

int run_main(std::vector<std::string> args, const Branches& branches, std::string& out, std::string& err) {
  // Pushing the executable path keeps `args[0]` present for the parser. If the path cannot be
  // found, an empty name stands in, and with no switches the app branch runs.
  if (args.empty()) {
    // No command line at all: the executable's own path stands in for it.
    auto exe = platform::current_executable_path();
    args.push_back(exe ? exe->string() : std::string());
  }
  // Every argument, `args[0]` included, is checked before the switch is removed or parsing starts.
  // The first bad one ends the run with code 1, so no branch runs.
  for (const auto& a : args) {
    if (!platform::is_valid_utf8(a)) {
      err += fmt::format("Invalid utf8: {}\n", platform::utf8_lossy(a));
      return 1;
    }
  }
  // WebKitWebDriver's switch is not part of the command line proper.
  args = quarro_app::without_automation_switch(std::move(args));
  auto parsed = parse_main_args(args);
  if (!parsed) {
    (parsed.error().success ? out : err) += parsed.error().output + "\n";
    return parsed.error().success ? 0 : 1;
  }
  const MainArgs& m = *parsed;
  if (m.install_service) {
    branches.install_service();
  } else if (m.uninstall_service) {
    branches.uninstall_service();
  } else if (m.vpn_admin_helper) {
    branches.service_dispatcher();
  } else if (m.delete_tap) {
    branches.delete_tap();
  } else {
    return branches.app();
  }
  // Every non-app branch panics on failure, so reaching this line means it succeeded.
  return 0;
}

Branches process_branches() {
  Branches b;
  b.install_service = [] {
    if (auto r = windows_vpn_service::install_service(); !r) unwrap_failed(r.error().debug());
  };
  b.uninstall_service = [] {
    if (auto r = windows_vpn_service::uninstall_service(); !r) unwrap_failed(r.error().debug());
  };
  b.service_dispatcher = [] {
    auto name = windows_vpn_service::to_wide_argument(windows_vpn_service::SERVICE_NAME, "service name");
    if (!name) unwrap_failed(name.error().debug());
    // The table ends with an all-null entry. It holds `name`'s buffer, which must live until the
    // dispatcher returns.
    platform::scm::ServiceTableEntry table[2] = {{name->c_str(), windows_vpn_service::service_main},
                                                 {nullptr, nullptr}};
    auto r = platform::scm::start_service_ctrl_dispatcher(table);
    if (!r) unwrap_failed(windows_vpn_service::ServiceError::winapi(r.error()).debug());
  };
  b.delete_tap = [] {
    auto adapter = tap_windows::open_adapter(tap_windows::kComponentId, tap_windows::kAdapterAlias);
    if (!adapter) unwrap_failed(adapter.error().debug());
    if (auto r = tap_windows::delete_adapter(*adapter); !r) unwrap_failed(r.error().debug());
  };
  // The app's return value becomes the exit code.
  b.app = [] { return quarro_app::run_app(); };
  return b;
}

}  // namespace quarro_main
