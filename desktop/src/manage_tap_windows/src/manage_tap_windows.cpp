/*
 * Sets up the TAP adapter and the host settings around it by running external programs. pnputil
 * adds the driver package found beside the executable, then the adapter is opened by alias, or
 * created and renamed if it is missing. The QoS throttle policy and the connection profile are
 * changed by PowerShell scripts that the three script functions build and one command builder
 * wraps. Captured runs block and report failures only in the log, while the stop-time removal is
 * spawned and left running.
 */
#include "manage_tap_windows/manage_tap_windows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "client/client_error.hpp"
#include "platform/module.hpp"
#include "platform/process.hpp"
#include "platform/utf16.hpp"
#include "tap_windows/driver_interface.hpp"

namespace manage_tap_windows {

namespace {

constexpr std::string_view kInstallTarget = "quarro_lan_client::manage_tap_windows";
constexpr std::string_view kTapDeviceTarget = "client::tap_device";
constexpr std::string_view kServiceTarget = "quarro_lan_client::windows_vpn_service";

// Panics instead of returning an error when the executable's path cannot be read. The package is
// looked up at folder/arch/inf under the executable's directory.
std::filesystem::path driver_package_path() {
  auto exe = platform::current_executable_path();
  if (!exe) {
    base::panicf("the running executable's path is not available (os error {})", *exe.error().raw_os_error());
  }
  return exe->parent_path() / tap_windows::kDriverPackageFolder / tap_windows::kDriverPackageArch /
         tap_windows::kDriverPackageInf;
}

// "[104, 105]": standard output as the list of its byte values.
std::string byte_list(const std::vector<std::uint8_t>& bytes) { return fmt::format("[{}]", fmt::join(bytes, ", ")); }

// A captured run reads nothing from the service's standard input; the
// removal at service stop keeps the service's handles.
platform::Command powershell(std::string script, bool captured) {
  platform::Command command;
  command.program = "powershell";
  // The whole script goes in as a single -Command argument, so it is never split on its spaces
  // here.
  command.args = {"-Command", std::move(script)};
  command.stdin_mode = captured ? platform::Stdio::Null : platform::Stdio::Inherit;
  command.stdout_mode = captured ? platform::Stdio::Capture : platform::Stdio::Inherit;
  // Errors follow the same mode as output, so a captured run also fills stderr_bytes, which the
  // profile setter reads.
  command.stderr_mode = command.stdout_mode;
  return command;
}

std::expected<tap_windows::TapAdapter, platform::IoError> open_or_create_adapter() {
  auto adapter = tap_windows::open_adapter(tap_windows::kComponentId, tap_windows::kAdapterAlias);
  // Only NotFound leads to creation; a found adapter or any other open error is returned
  // unchanged.
  if (adapter || adapter.error().kind() != platform::ErrorKind::NotFound) {
    return adapter;
  }
  auto created = tap_windows::create_adapter(tap_windows::kComponentId);
  if (!created) {
    return created;
  }
  // On failure the new adapter's handle closes here; the device stays under its default alias.
  if (auto renamed = tap_windows::rename_adapter(*created, tap_windows::kAdapterAlias); !renamed) {
    return std::unexpected(renamed.error());
  }
  return created;
}

}  // namespace

std::string speed_limit_script(tap_windows::Ipv4 ip_address, std::uint32_t speed_limit_bits_per_second) {
  const auto parameters = fmt::format(
      "-Name '{}' -PolicyStore ActiveStore -IPSrcPrefixMatchCondition {} -ThrottleRateActionBitsPerSecond {}",
      kQosPolicyName, fmt::format("{}.{}.{}.{}", ip_address[0], ip_address[1], ip_address[2], ip_address[3]),
      speed_limit_bits_per_second);
  // -ErrorAction Stop turns a failing New-NetQosPolicy, such as one for a policy that already
  // exists, into a jump to the catch. The catch applies the same parameters with Set-NetQosPolicy.
  // The doubled braces print as single ones.
  return fmt::format("try {{ New-NetQosPolicy {} -ErrorAction Stop }} catch {{ Set-NetQosPolicy {} }}", parameters,
                     parameters);
}

std::string network_profile_script() {
  return fmt::format("Set-NetConnectionProfile -InterfaceAlias '{}' -NetworkCategory Private",
                     tap_windows::kAdapterAlias);
}

std::string remove_speed_limit_script() {
  return fmt::format("Remove-NetQosPolicy '{}' -PolicyStore ActiveStore -Confirm:$false", kQosPolicyName);
}

std::expected<void, base::Error> install_and_open_tap_device(std::optional<tap_windows::TapAdapter>& slot) {
  // An adapter already in the slot makes the call a no-op, so repeated calls do not run pnputil
  // again.
  if (slot) {
    return {};
  }
  base::log::info(kInstallTarget, "Installing TAP Windows driver");
  platform::Command pnputil;
  pnputil.program = "pnputil";
  pnputil.args = {"/add-driver", driver_package_path().string(), "/install"};
  pnputil.stdin_mode = platform::Stdio::Null;
  pnputil.stdout_mode = platform::Stdio::Capture;
  pnputil.stderr_mode = platform::Stdio::Capture;
  // What pnputil reports does not matter: a missing driver shows when an adapter must be created.
  if (auto ran = platform::run_process(pnputil); !ran) {
    return std::unexpected(base::Error(ran.error().display()).context("Installing TAP Windows driver failed"));
  }

  base::log::info(kTapDeviceTarget, "Setting up TAP device");
  auto adapter = open_or_create_adapter();
  if (!adapter) {
    return std::unexpected(client::ClientError::open_or_create_tap(adapter.error()).to_error());
  }
  base::log::info(kTapDeviceTarget, "TAP device opened");
  // The slot is filled only once the adapter is open and, if it was just created, renamed.
  slot = std::move(*adapter);
  return {};
}

void set_speed_limit_policy(tap_windows::Ipv4 ip_address, std::uint32_t speed_limit_bits_per_second) {
  auto output = platform::run_process(powershell(speed_limit_script(ip_address, speed_limit_bits_per_second), true));
  if (!output) {
    base::log::error(kServiceTarget, "{}", output.error().display());
    return;
  }
  // A nonzero exit is logged with standard output rendered as a list of byte values, not as text.
  if (output->exit_code != 0) {
    base::log::error(kServiceTarget, "{}",
                     fmt::format("Failed to set speed limit network Qos policy: {}", byte_list(output->stdout_bytes)));
  }
}

void set_network_profile_private() {
  auto output = platform::run_process(powershell(network_profile_script(), true));
  if (!output) {
    base::log::error(kServiceTarget, "{}", output.error().display());
    return;
  }
  if (output->exit_code != 0) {
    // Standard error is taken as raw bytes and converted with utf8_lossy before it is logged.
    const std::string_view stderr_text(reinterpret_cast<const char*>(output->stderr_bytes.data()),
                                       output->stderr_bytes.size());
    base::log::error(kServiceTarget, "{}",
                     fmt::format("Setting profile for {} to private failed: {}", tap_windows::kAdapterAlias,
                                 platform::utf8_lossy(stderr_text)));
  }
}

std::expected<void, platform::IoError> remove_speed_limit_policy() {
  // The command is not captured, so PowerShell shares the service's standard streams. Only a
  // failure to spawn is returned.
  auto child = platform::spawn_process(powershell(remove_speed_limit_script(), false));
  if (!child) {
    return std::unexpected(child.error());
  }
  // Dropping the child closes its handles; PowerShell runs on by itself.
  return {};
}

void remove_stale_speed_limit_policy() {
  auto output = platform::run_process(powershell(remove_speed_limit_script(), true));
  // The exit code is ignored, so a policy that was never there stays silent; only a failure to run
  // PowerShell is logged.
  if (!output) base::log::warn(kServiceTarget, "{}", output.error().display());
}

}  // namespace manage_tap_windows
