#pragma once
// Security descriptors, access lists and security identifiers in the Windows
// binary layout (self-relative descriptor, ACL revision 2, SID revision 1),
// with the calls the program makes on them.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/io_error.hpp"

namespace platform::security {

inline constexpr std::uint32_t OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr std::uint32_t GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr std::uint32_t DACL_SECURITY_INFORMATION = 0x4;
inline constexpr std::uint32_t SACL_SECURITY_INFORMATION = 0x8;

inline constexpr std::uint32_t SECURITY_MAX_SID_SIZE = 68;

inline constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr std::uint8_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr std::uint32_t NO_INHERITANCE = 0;

inline constexpr std::uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr std::uint16_t SE_SELF_RELATIVE = 0x8000;

enum class WellKnownSidType : std::uint32_t {
  WinWorldSid = 1,
  WinInteractiveSid = 4,
  WinServiceSid = 12,
  WinAuthenticatedUserSid = 17,
  WinLocalSystemSid = 22,
  WinBuiltinAdministratorsSid = 26,
};

// The ACL header; the entries follow it in the same block.
struct Acl {
  std::uint8_t acl_revision;
  std::uint8_t sbz1;
  std::uint16_t acl_size;
  std::uint16_t ace_count;
  std::uint16_t sbz2;
};

enum class AccessMode : std::uint32_t {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
};

enum class MultipleTrusteeOperation : std::uint32_t { NO_MULTIPLE_TRUSTEE = 0, TRUSTEE_IS_IMPERSONATE = 1 };
enum class TrusteeForm : std::uint32_t { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum class TrusteeType : std::uint32_t {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_DOMAIN = 3,
  TRUSTEE_IS_ALIAS = 4,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};

struct Trustee {
  const Trustee* multiple_trustee = nullptr;
  MultipleTrusteeOperation multiple_trustee_operation = MultipleTrusteeOperation::NO_MULTIPLE_TRUSTEE;
  TrusteeForm trustee_form = TrusteeForm::TRUSTEE_IS_SID;
  TrusteeType trustee_type = TrusteeType::TRUSTEE_IS_UNKNOWN;
  // With TRUSTEE_IS_SID: the SID.
  const void* name = nullptr;
};

struct ExplicitAccess {
  std::uint32_t access_permissions = 0;
  AccessMode access_mode = AccessMode::NOT_USED_ACCESS;
  std::uint32_t inheritance = NO_INHERITANCE;
  Trustee trustee;
};

enum class SeObjectType : std::uint32_t { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_SERVICE = 2 };

// CreateWellKnownSid: writes the SID into `sid` (of `*size` bytes) and sets
// `*size` to its length; ERROR_INSUFFICIENT_BUFFER when it does not fit.
std::expected<void, IoError> create_well_known_sid(WellKnownSidType type, const void* domain_sid, void* sid,
                                                   std::uint32_t* size);

// GetSecurityDescriptorDacl on a self-relative descriptor.
std::expected<void, IoError> get_security_descriptor_dacl(const void* descriptor, bool* dacl_present, const Acl** dacl,
                                                          bool* dacl_defaulted);

// SetEntriesInAclW: merges the entries into a copy of `old_acl` (which may be
// null) and hands out the new list, to be freed with local_free. The error
// carries the Windows code the call returns.
std::expected<void, IoError> set_entries_in_acl(std::uint32_t count, const ExplicitAccess* entries, const Acl* old_acl,
                                                Acl** new_acl);

// SetSecurityInfo. Only SE_SERVICE objects (a service handle from
// service_control.hpp) and the DACL are supported. The error carries the
// Windows code the call returns.
std::expected<void, IoError> set_security_info(void* handle, SeObjectType type, std::uint32_t security_information,
                                               const void* owner, const void* group, const Acl* dacl, const Acl* sacl);

// LocalFree for lists handed out by set_entries_in_acl.
void local_free(void* memory);

// --- Reading and building the binary forms (GetAce, ConvertSidToStringSid). ---

struct AceEntry {
  std::uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::vector<std::uint8_t> sid;
};

// The SID of a well-known type as bytes.
std::vector<std::uint8_t> well_known_sid(WellKnownSidType type);
// Length of the SID at `sid`, or 0 when it is not a well-formed SID.
std::uint32_t sid_length(const void* sid, std::size_t available);
// "S-1-5-4"
std::string sid_to_string(const std::vector<std::uint8_t>& sid);

std::vector<AceEntry> acl_entries(const Acl* acl);
std::vector<std::uint8_t> build_acl(const std::vector<AceEntry>& entries);
// A self-relative descriptor holding only `dacl` (bytes of a list, or none).
std::vector<std::uint8_t> build_security_descriptor(const std::vector<std::uint8_t>* dacl);
// Checks the layout of a self-relative descriptor and of its DACL.
bool valid_security_descriptor(const std::vector<std::uint8_t>& descriptor);

}  // namespace platform::security
