/*
 * Reads and builds the binary security data for services: SIDs, access control lists and
 * self-relative descriptors, with the writers putting multi-byte fields least significant byte
 * first. Lists are turned into AceEntry vectors by parse_acl, edited as vectors, and turned back
 * into bytes by build_acl. build_security_descriptor places such bytes behind a fixed 20-byte
 * header. The validators check lengths before reading fields, and set_entries_in_acl returns a
 * malloc block that the caller releases with local_free.
 */
#include "platform/security.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "platform/win32_error_codes.hpp"

namespace platform::security {

namespace {

// build_acl writes this revision, while parse_acl also accepts revision 4.
constexpr std::uint8_t kAclRevision = 2;
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::size_t kAceHeaderSize = 4;
constexpr std::size_t kDescriptorHeaderSize = 20;

// The readers use memcpy, so a field can sit at any alignment inside a byte buffer.
std::uint16_t read16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::uint32_t read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// The writers append the least significant byte first: put16(0x1234) pushes 0x34, then 0x12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Lays out revision 1, the sub-authority count, and a six-byte authority with only its last byte
// set, followed by four bytes per sub-authority. make_sid(5, {32, 544}) therefore gives 8 + 2*4 =
// 16 bytes.
std::vector<std::uint8_t> make_sid(std::uint8_t authority, std::initializer_list<std::uint32_t> subs) {
  std::vector<std::uint8_t> sid{1, static_cast<std::uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
  for (auto s : subs) put32(sid, s);
  return sid;
}

// The entries of a well-formed list; empty when `acl` is malformed.
bool parse_acl(const std::uint8_t* base, std::size_t available, std::vector<AceEntry>* out) {
  // Walks count entries after the 8-byte header. Each entry must fit inside the list's declared
  // size and must hold a valid SID after its 8 bytes of type, flags, size and mask. With out null
  // the function only validates. On failure it returns false, and entries already pushed to out
  // are left for the caller to discard.
  if (available < kAclHeaderSize) return false;
  std::uint16_t size = read16(base + 2);
  std::uint16_t count = read16(base + 4);
  if (base[0] != kAclRevision && base[0] != 4) return false;
  // The declared size must cover the header and must stay within the bytes the caller says are
  // readable.
  if (size < kAclHeaderSize || size > available) return false;
  std::size_t pos = kAclHeaderSize;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (pos + kAceHeaderSize + 4 > size) return false;
    std::uint16_t ace_size = read16(base + pos + 2);
    if (ace_size < kAceHeaderSize + 4 || pos + ace_size > size) return false;
    std::uint32_t sid_len = sid_length(base + pos + 8, ace_size - 8u);
    if (sid_len == 0) return false;
    if (out != nullptr) {
      AceEntry e;
      e.type = base[pos];
      e.flags = base[pos + 1];
      e.mask = read32(base + pos + 4);
      e.sid.assign(base + pos + 8, base + pos + 8 + sid_len);
      out->push_back(std::move(e));
    }
    // Each step advances by the entry's declared size, so any bytes after a SID inside an entry
    // are skipped.
    pos += ace_size;
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> well_known_sid(WellKnownSidType type) {
  switch (type) {
    case WellKnownSidType::WinWorldSid: return make_sid(1, {0});
    case WellKnownSidType::WinInteractiveSid: return make_sid(5, {4});
    case WellKnownSidType::WinServiceSid: return make_sid(5, {6});
    case WellKnownSidType::WinAuthenticatedUserSid: return make_sid(5, {11});
    case WellKnownSidType::WinLocalSystemSid: return make_sid(5, {18});
    case WellKnownSidType::WinBuiltinAdministratorsSid: return make_sid(5, {32, 544});
  }
  // Types outside the switch yield an empty vector, which create_well_known_sid treats as an
  // invalid parameter.
  return {};
}

// Returns the SID's byte length, or 0 when the SID is not revision 1, claims more than 15
// sub-authorities, or does not fit in available. A count of 2 gives 8 + 4*2 = 16.
std::uint32_t sid_length(const void* sid, std::size_t available) {
  const auto* p = static_cast<const std::uint8_t*>(sid);
  if (available < 8 || p[0] != 1 || p[1] > 15) return 0;
  std::size_t len = 8 + 4u * p[1];
  if (len > available) return 0;
  return static_cast<std::uint32_t>(len);
}

std::string sid_to_string(const std::vector<std::uint8_t>& sid) {
  if (sid_length(sid.data(), sid.size()) == 0) return "<invalid SID>";
  std::uint64_t authority = 0;
  // The six authority bytes are read big-endian, so a SID from make_sid(5, ...) gets an authority
  // of 5 and a string that starts with S-1-5.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[static_cast<std::size_t>(i)];
  std::string out = fmt::format("S-{}-{}", sid[0], authority);
  for (std::size_t i = 0; i < sid[1]; ++i) out += fmt::format("-{}", read32(sid.data() + 8 + 4 * i));
  return out;
}

std::vector<AceEntry> acl_entries(const Acl* acl) {
  std::vector<AceEntry> out;
  if (acl == nullptr) return out;
  const auto* base = reinterpret_cast<const std::uint8_t*>(acl);
  // The header's own size is used as the readable length, so the caller must pass a list whose
  // memory covers that size. A malformed list gives an empty vector, not the entries read before
  // the fault.
  if (!parse_acl(base, read16(base + 2), &out)) out.clear();
  return out;
}

std::vector<std::uint8_t> build_acl(const std::vector<AceEntry>& entries) {
  std::vector<std::uint8_t> out;
  std::size_t size = kAclHeaderSize;
  // Each entry takes 8 bytes plus its SID, so one entry with a 12-byte SID gives a 28-byte list.
  for (const auto& e : entries) size += 8 + e.sid.size();
  out.push_back(kAclRevision);
  out.push_back(0);
  put16(out, static_cast<std::uint16_t>(size));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  // The last two header bytes are written as zero.
  put16(out, 0);
  for (const auto& e : entries) {
    out.push_back(e.type);
    out.push_back(e.flags);
    put16(out, static_cast<std::uint16_t>(8 + e.sid.size()));
    put32(out, e.mask);
    out.insert(out.end(), e.sid.begin(), e.sid.end());
  }
  return out;
}

std::vector<std::uint8_t> build_security_descriptor(const std::vector<std::uint8_t>* dacl) {
  // Writes revision 1 and a zero byte, then the control word and four offsets, with the DACL right
  // after the 20-byte header. When dacl is null, no DACL-present bit is set.
  std::vector<std::uint8_t> out{1, 0};
  std::uint16_t control = SE_SELF_RELATIVE | (dacl != nullptr ? SE_DACL_PRESENT : 0);
  put16(out, control);
  put32(out, 0);  // owner
  put32(out, 0);  // group
  put32(out, 0);  // SACL
  put32(out, dacl != nullptr ? static_cast<std::uint32_t>(kDescriptorHeaderSize) : 0u);
  if (dacl != nullptr) out.insert(out.end(), dacl->begin(), dacl->end());
  return out;
}

bool valid_security_descriptor(const std::vector<std::uint8_t>& d) {
  if (d.size() < kDescriptorHeaderSize || d[0] != 1) return false;
  std::uint16_t control = read16(d.data() + 2);
  if ((control & SE_SELF_RELATIVE) == 0) return false;
  std::uint32_t dacl_offset = read32(d.data() + 16);
  // A descriptor without a DACL, or with a DACL offset of zero, is accepted without further
  // checks.
  if ((control & SE_DACL_PRESENT) == 0 || dacl_offset == 0) return true;
  // The ACL is parsed against only the bytes left after its offset.
  if (dacl_offset < kDescriptorHeaderSize || dacl_offset >= d.size()) return false;
  return parse_acl(d.data() + dacl_offset, d.size() - dacl_offset, nullptr);
}

std::expected<void, IoError> create_well_known_sid(WellKnownSidType type, const void* domain_sid, void* sid,
                                                   std::uint32_t* size) {
  (void)domain_sid;  // none of the supported types is relative to a domain
  // Unknown types fail before size is written. For known types, a null or short buffer reports the
  // needed size through size, so a caller can ask once for the length and once for the bytes.
  if (size == nullptr) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  auto bytes = well_known_sid(type);
  if (bytes.empty()) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  if (sid == nullptr || *size < bytes.size()) {
    *size = static_cast<std::uint32_t>(bytes.size());
    return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
  }
  std::memcpy(sid, bytes.data(), bytes.size());
  *size = static_cast<std::uint32_t>(bytes.size());
  return {};
}

std::expected<void, IoError> get_security_descriptor_dacl(const void* descriptor, bool* dacl_present, const Acl** dacl,
                                                          bool* dacl_defaulted) {
  if (descriptor == nullptr || dacl_present == nullptr || dacl == nullptr || dacl_defaulted == nullptr)
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  const auto* p = static_cast<const std::uint8_t*>(descriptor);
  // No length is passed in, so descriptor must point at a full 20-byte header; only the revision
  // byte is checked.
  if (p[0] != 1) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  std::uint16_t control = read16(p + 2);
  *dacl_present = (control & SE_DACL_PRESENT) != 0;
  *dacl_defaulted = (control & 0x0008) != 0;
  *dacl = nullptr;
  if (*dacl_present) {
    std::uint32_t offset = read32(p + 16);
    // A present DACL with offset zero leaves *dacl null, which interactive_rights treats the same
    // as no DACL.
    if (offset != 0) *dacl = reinterpret_cast<const Acl*>(p + offset);
  }
  return {};
}

std::expected<void, IoError> set_entries_in_acl(std::uint32_t count, const ExplicitAccess* entries, const Acl* old_acl,
                                                Acl** new_acl) {
  if (new_acl == nullptr || (count > 0 && entries == nullptr))
    return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  // A null or malformed old list starts the result from an empty list.
  std::vector<AceEntry> list = acl_entries(old_acl);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& ea = entries[i];
    if (ea.trustee.trustee_form != TrusteeForm::TRUSTEE_IS_SID || ea.trustee.name == nullptr ||
        ea.trustee.multiple_trustee != nullptr)
      return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
    // The SID is measured with the largest SID size as the readable limit, and only its computed
    // length is copied.
    std::uint32_t len = sid_length(ea.trustee.name, SECURITY_MAX_SID_SIZE);
    if (len == 0) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
    const auto* sp = static_cast<const std::uint8_t*>(ea.trustee.name);
    std::vector<std::uint8_t> sid(sp, sp + len);
    auto same_trustee = [&](const AceEntry& e) { return e.sid == sid; };
    // Denied entries stay at the front of the list. New allowed entries go right after them, ahead
    // of any existing allowed entry.
    auto first_allow = [&] {
      auto it = list.begin();
      while (it != list.end() && it->type == ACCESS_DENIED_ACE_TYPE) ++it;
      return it;
    };
    // The low byte of the inheritance value becomes the new entry's flags.
    auto flags = static_cast<std::uint8_t>(ea.inheritance & 0xFF);
    switch (ea.access_mode) {
      case AccessMode::NOT_USED_ACCESS: break;
      case AccessMode::SET_ACCESS:
        // Replaces every entry the trustee had, allowed and denied alike.
        std::erase_if(list, same_trustee);
        list.insert(first_allow(), AceEntry{ACCESS_ALLOWED_ACE_TYPE, flags, ea.access_permissions, sid});
        break;
      case AccessMode::GRANT_ACCESS: {
        // The trustee's existing allowed masks merge with the new rights into one entry: an allow
        // of 0x1 plus a grant of 0x4 becomes a single allow of 0x5. The trustee's denied entries
        // are kept.
        std::uint32_t mask = ea.access_permissions;
        for (const auto& e : list)
          if (same_trustee(e) && e.type == ACCESS_ALLOWED_ACE_TYPE) mask |= e.mask;
        std::erase_if(list, [&](const AceEntry& e) { return same_trustee(e) && e.type == ACCESS_ALLOWED_ACE_TYPE; });
        list.insert(first_allow(), AceEntry{ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid});
        break;
      }
      case AccessMode::DENY_ACCESS:
        // New denials go to the very front, ahead of older denials.
        list.insert(list.begin(), AceEntry{ACCESS_DENIED_ACE_TYPE, flags, ea.access_permissions, sid});
        break;
      case AccessMode::REVOKE_ACCESS:
        // Only allowed entries are removed, so the trustee's denials remain.
        std::erase_if(list, [&](const AceEntry& e) { return same_trustee(e) && e.type == ACCESS_ALLOWED_ACE_TYPE; });
        break;
      // An unknown mode fails the whole call with nothing allocated and new_acl untouched, even if
      // earlier entries were already applied to the local list.
      default: return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
    }
  }
  auto bytes = build_acl(list);
  // The result is allocated with malloc so that local_free can release it.
  void* block = std::malloc(bytes.size());
  if (block == nullptr) return std::unexpected(IoError::from_os(ERROR_NOT_ENOUGH_MEMORY));
  std::memcpy(block, bytes.data(), bytes.size());
  *new_acl = static_cast<Acl*>(block);
  return {};
}

void local_free(void* memory) { std::free(memory); }

}  // namespace platform::security
