/*
 * Installs, configures and removes the VPN service. install_service creates the service, or
 * rewrites the configuration of one that exists, pointing it at this executable followed by the
 * service switch. It then sets the description and adds start and stop rights for the interactive
 * group. uninstall_service stops the service and waits for Stopped before deleting it. The
 * executable path is quoted, so a path with spaces or quotes reaches the manager as one argument.
 */
#include "windows_vpn_service/service_registration.hpp"

#include <vector>

#include "base/panic.hpp"
#include "platform/module.hpp"
#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "windows_vpn_service/service_control.hpp"

namespace windows_vpn_service {

namespace scm = platform::scm;
namespace sec = platform::security;

std::string escape_command_line_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      // Backslashes are held back until the next character shows whether they come before a quote.
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // n backslashes before a quote become 2n+1: each one doubled, plus one to escape the quote.
      // Two backslashes then a quote give five backslashes, then the quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes are doubled so that the closing quote stays a real quote.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string service_command_line(std::string_view executable_path) {
  return escape_command_line_argument(executable_path) + " " + std::string(SERVICE_SWITCH);
}

namespace {

base::Error security_error(std::int32_t code) { return base::Error(platform::IoError::from_os(code).display()); }

// Reads the service's DACL, merges in a grant of start and stop for the interactive group, and
// writes the merged list back. The descriptor is read in two calls: the first gets its size, and
// the second fills a buffer of that size.
std::expected<void, base::Error> grant_interactive_start_stop(const ScHandle& service) {
  // The size query must fail with ERROR_INSUFFICIENT_BUFFER.
  std::uint32_t needed = 0;
  auto first = scm::query_service_object_security(service.get(), sec::DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
  if (first) base::panic("internal error: entered unreachable code");
  // Any failure other than a too-small buffer is returned, and an error without an OS code becomes
  // ERROR_GEN_FAILURE.
  if (first.error().raw_os_error() != platform::ERROR_INSUFFICIENT_BUFFER)
    return std::unexpected(security_error(first.error().raw_os_error().value_or(platform::ERROR_GEN_FAILURE)));
  std::vector<std::uint8_t> descriptor(needed, 0);
  auto second = scm::query_service_object_security(service.get(), sec::DACL_SECURITY_INFORMATION, descriptor.data(),
                                                   needed, &needed);
  if (!second)
    return std::unexpected(security_error(second.error().raw_os_error().value_or(platform::ERROR_GEN_FAILURE)));
  bool present = false, defaulted = false;
  const sec::Acl* old_acl = nullptr;
  // old_acl points into descriptor, which stays alive until the merge below has used it.
  if (auto r = sec::get_security_descriptor_dacl(descriptor.data(), &present, &old_acl, &defaulted); !r)
    return std::unexpected(security_error(r.error().raw_os_error().value_or(platform::ERROR_GEN_FAILURE)));

  std::uint8_t sid[sec::SECURITY_MAX_SID_SIZE] = {};
  std::uint32_t sid_size = sec::SECURITY_MAX_SID_SIZE;
  if (auto r = sec::create_well_known_sid(sec::WellKnownSidType::WinInteractiveSid, nullptr, sid, &sid_size); !r)
    return std::unexpected(security_error(r.error().raw_os_error().value_or(platform::ERROR_GEN_FAILURE)));

  // Granted on top of what the group holds: replacing its rights would take
  // away SERVICE_QUERY_STATUS, which the app's own opens ask for.
  sec::ExplicitAccess entry;
  entry.access_permissions = scm::SERVICE_START | scm::SERVICE_STOP;
  entry.access_mode = sec::AccessMode::GRANT_ACCESS;
  entry.inheritance = sec::NO_INHERITANCE;
  entry.trustee.multiple_trustee = nullptr;
  entry.trustee.multiple_trustee_operation = sec::MultipleTrusteeOperation::NO_MULTIPLE_TRUSTEE;
  entry.trustee.trustee_form = sec::TrusteeForm::TRUSTEE_IS_SID;
  entry.trustee.trustee_type = sec::TrusteeType::TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.trustee.name = sid;
  sec::Acl* new_acl = nullptr;
  // When the descriptor has no DACL, the new list is built from this single entry alone.
  if (auto merged = sec::set_entries_in_acl(1, &entry, present ? old_acl : nullptr, &new_acl); !merged)
    return std::unexpected(security_error(*merged.error().raw_os_error()));
  auto set = sec::set_security_info(service.get(), sec::SeObjectType::SE_SERVICE, sec::DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, new_acl, nullptr);
  // The merged list is freed whether or not setting it succeeded.
  sec::local_free(new_acl);
  if (!set) return std::unexpected(security_error(*set.error().raw_os_error()));
  return {};
}

}  // namespace

std::expected<void, base::Error> install_service() {
  auto manager = open_sc_manager(scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_CREATE_SERVICE);
  if (!manager) return std::unexpected(manager.error().to_error());
  auto exe = platform::current_executable_path();
  if (!exe) return std::unexpected(base::Error(exe.error().display()));
  std::u16string binary_path = platform::to_utf16(service_command_line(exe->string()));
  std::u16string name(SERVICE_NAME_W);
  std::u16string description = platform::to_utf16(SERVICE_DESCRIPTION);

  ScHandle service;
  // An existing service is reconfigured in place, so a repeat install updates its path. The
  // display name is set to the service name.
  if (auto existing = open_vpn_service(*manager, INSTALL_SERVICE_ACCESS)) {
    service = std::move(*existing);
    auto changed = scm::change_service_config(service.get(), scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START,
                                              scm::SERVICE_ERROR_NORMAL, binary_path.c_str(), nullptr, nullptr, nullptr,
                                              nullptr, name.c_str());
    if (!changed) return std::unexpected(ServiceError::winapi(changed.error()).to_error());
  } else {
    // The service name doubles as its display name.
    auto created = scm::create_service(
        manager->get(), name.c_str(), name.c_str(), INSTALL_SERVICE_ACCESS, scm::SERVICE_WIN32_OWN_PROCESS,
        scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL, binary_path.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (!created) return std::unexpected(ServiceError::winapi(created.error()).to_error());
    service = ScHandle(*created);
  }
  scm::ServiceDescription info{description.c_str()};
  if (auto r = scm::change_service_config2(service.get(), scm::SERVICE_CONFIG_DESCRIPTION, &info); !r)
    return std::unexpected(ServiceError::winapi(r.error()).to_error());
  // The rights are merged in again on every install, whether the service was new or already
  // existed.
  if (auto r = grant_interactive_start_stop(service); !r) return r;
  service.reset();
  manager->reset();
  return {};
}

std::expected<void, base::Error> uninstall_service() {
  auto manager = open_sc_manager(scm::SC_MANAGER_CONNECT);
  if (!manager) return std::unexpected(manager.error().to_error());
  auto service = open_vpn_service(*manager, UNINSTALL_SERVICE_ACCESS);
  if (!service) return std::unexpected(service.error().to_error());
  // Deletion waits for Stopped first. A failed or timed-out stop aborts the uninstall and leaves
  // the service installed.
  if (auto stopped = send_stop_and_wait(*service, true); !stopped) return stopped;
  if (auto r = scm::delete_service(service->get()); !r)
    return std::unexpected(ServiceError::winapi(r.error()).to_error());
  service->reset();
  manager->reset();
  return {};
}

}  // namespace windows_vpn_service
