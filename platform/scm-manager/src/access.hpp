#pragma once
// Who a caller is and what a service's access list lets it do.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform::scm::manager {

using Sid = std::vector<std::uint8_t>;

// The uids of people's accounts: UID_MIN..UID_MAX of login.defs (1000 and
// 60000 when it does not say). Other non-root uids are daemon accounts.
struct HumanUids {
  uid_t min = 1000;
  uid_t max = 60000;
  bool contains(uid_t uid) const { return uid >= min && uid <= max; }
};
HumanUids read_human_uids(const std::filesystem::path& login_defs = "/etc/login.defs");

struct Caller {
  uid_t uid = 0;
  bool elevated = false;  // root, not asking to be checked as a user
  std::vector<Sid> groups;
};

// root: LocalSystem, Administrators, Authenticated Users, Everyone. Others:
// Authenticated Users and Everyone, plus Interactive for people's accounts.
// `restricted` checks root as a signed-in user instead.
Caller identify(uid_t uid, bool restricted, const HumanUids& humans);

// The rights `descriptor` grants `caller`: every deny entry of one of its
// groups is applied before any allow entry. No list at all grants everything.
std::uint32_t granted_rights(const std::vector<std::uint8_t>& descriptor, const Caller& caller);

// Windows' default access list of a new service.
std::vector<std::uint8_t> default_service_security();

// What callers other than elevated ones may ask of the manager itself.
std::uint32_t manager_rights(const Caller& caller);

}  // namespace platform::scm::manager
