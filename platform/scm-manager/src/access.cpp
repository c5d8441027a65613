/*
 * Maps a Unix caller onto Windows group SIDs and checks a service's security descriptor against
 * them. identify chooses the groups from the uid, using the range that read_human_uids loads from
 * a login.defs-style file. granted_rights then ORs together the masks of the matching allow
 * entries and removes the matching deny entries, whatever the entries' order.
 * default_service_security builds the descriptor for new services, while manager_rights considers
 * elevation alone.
 */
#include "access.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/security.hpp"
#include "platform/service_control.hpp"

namespace platform::scm::manager {

namespace sec = platform::security;

HumanUids read_human_uids(const std::filesystem::path& login_defs) {
  HumanUids range;
  std::ifstream in(login_defs);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Lines with fewer than two words or starting with '#' are skipped. A value that is not a
    // whole decimal uid is ignored as well, and a later valid line overrides an earlier one.
    if (!(words >> key >> value) || key.starts_with("#")) continue;
    uid_t v = 0;
    auto r = std::from_chars(value.data(), value.data() + value.size(), v);
    if (r.ec != std::errc{} || r.ptr != value.data() + value.size()) continue;
    if (key == "UID_MIN") range.min = v;
    if (key == "UID_MAX") range.max = v;
  }
  return range;
}

Caller identify(uid_t uid, bool restricted, const HumanUids& humans) {
  using T = sec::WellKnownSidType;
  Caller c;
  c.uid = uid;
  // Restricted root gets only Interactive, like a signed-in person. A non-root uid outside the
  // human range gets just the two groups added below.
  if (uid == 0 && !restricted) {
    c.elevated = true;
    c.groups = {sec::well_known_sid(T::WinLocalSystemSid), sec::well_known_sid(T::WinBuiltinAdministratorsSid)};
  } else if (uid == 0 || humans.contains(uid)) {
    c.groups = {sec::well_known_sid(T::WinInteractiveSid)};
  }
  c.groups.push_back(sec::well_known_sid(T::WinAuthenticatedUserSid));
  c.groups.push_back(sec::well_known_sid(T::WinWorldSid));
  return c;
}

std::uint32_t granted_rights(const std::vector<std::uint8_t>& descriptor, const Caller& caller) {
  bool present = false, defaulted = false;
  const sec::Acl* dacl = nullptr;
  if (!sec::valid_security_descriptor(descriptor) ||
      !sec::get_security_descriptor_dacl(descriptor.data(), &present, &dacl, &defaulted))
    return 0;
  // No list at all grants everyone everything, as on Windows.
  if (!present || dacl == nullptr) return SERVICE_ALL_ACCESS;
  std::uint32_t allowed = 0, denied = 0;
  for (const auto& ace : sec::acl_entries(dacl)) {
    // 0x08 marks an entry that applies only to children, so it has no effect on this object.
    if ((ace.flags & 0x08) != 0) continue;  // inherit-only
    bool mine = false;
    for (const auto& sid : caller.groups) mine = mine || sid == ace.sid;
    if (!mine) continue;
    if (ace.type == sec::ACCESS_ALLOWED_ACE_TYPE) allowed |= ace.mask;
    if (ace.type == sec::ACCESS_DENIED_ACE_TYPE) denied |= ace.mask;
  }
  // For example, allowing 0x2018D to Interactive and denying 0x4 to Everyone yields 0x20189.
  return allowed & ~denied;
}

std::vector<std::uint8_t> default_service_security() {
  using T = sec::WellKnownSidType;
  auto entry = [](T t, std::uint32_t mask) {
    return sec::AceEntry{sec::ACCESS_ALLOWED_ACE_TYPE, 0, mask, sec::well_known_sid(t)};
  };
  // D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)
  constexpr std::uint32_t kSystem = 0x201FD;
  constexpr std::uint32_t kAdmins = SERVICE_ALL_ACCESS;
  constexpr std::uint32_t kUsers = 0x2018D;
  auto acl = sec::build_acl({entry(T::WinLocalSystemSid, kSystem), entry(T::WinBuiltinAdministratorsSid, kAdmins),
                             entry(T::WinInteractiveSid, kUsers), entry(T::WinServiceSid, kUsers)});
  return sec::build_security_descriptor(&acl);
}

std::uint32_t manager_rights(const Caller& caller) {
  if (caller.elevated) return SC_MANAGER_ALL_ACCESS;
  return SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
}

}  // namespace platform::scm::manager
