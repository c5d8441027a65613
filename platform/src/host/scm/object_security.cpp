// The service object's security as the manager's clients read and write it.

#include <cstring>

#include "handles.hpp"
#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform::scm {

using namespace platform::scm::host;
namespace sec = platform::security;

// Carries a service handle's security descriptor between the caller and the remote service manager
// over the handle's connection. The query sends the handle's remote id and the requested
// information mask, then copies back the descriptor blob the manager returns. The setter accepts
// only a service DACL and sends its raw bytes along with a presence flag. Both reject anything
// other than a connected service handle before making a call.
std::expected<void, IoError> query_service_object_security(ScHandle service, std::uint32_t security_information,
                                                           void* buffer, std::uint32_t buffer_size,
                                                           std::uint32_t* bytes_needed) {
  if (service == nullptr || service->kind != ScHandleObject::Kind::Service || !service->connection)
    return std::unexpected(win(ERROR_INVALID_HANDLE));
  // bytes_needed is required even when the caller passes a big enough buffer, because the size is
  // always reported through it.
  if (bytes_needed == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
  auto answer =
      service->connection->call(wire::Op::QuerySecurity, wire::Writer().u32(service->remote).u32(security_information));
  if (!answer) return std::unexpected(answer.error());
  wire::Reader r(*answer);
  auto sd = r.bytes();
  // A reply the reader does not find complete is reported as a failed remote call rather than
  // passed on.
  if (!r.complete()) return std::unexpected(win(RPC_S_CALL_FAILED));
  *bytes_needed = static_cast<std::uint32_t>(sd.size());
  // The needed size is stored before this check, so a caller can pass a null buffer, read
  // bytes_needed, and call again. Each call asks the manager anew, so the descriptor may have
  // grown between the two calls.
  if (buffer == nullptr || buffer_size < sd.size()) return std::unexpected(win(ERROR_INSUFFICIENT_BUFFER));
  std::memcpy(buffer, sd.data(), sd.size());
  return {};
}

}  // namespace platform::scm

namespace platform::security {

std::expected<void, IoError> set_security_info(void* handle, SeObjectType type, std::uint32_t security_information,
                                               const void* owner, const void* group, const Acl* dacl, const Acl* sacl) {
  using namespace platform::scm;
  using namespace platform::scm::host;
  auto code = [](std::int32_t c) { return std::unexpected(IoError::from_os(c)); };
  if (type != SeObjectType::SE_SERVICE) return code(ERROR_INVALID_PARAMETER);
  // Only a DACL may be changed: any other information bit, or a non-null owner, group or SACL, is
  // refused.
  if (security_information != DACL_SECURITY_INFORMATION || owner != nullptr || group != nullptr || sacl != nullptr)
    return code(ERROR_INVALID_PARAMETER);
  auto* h = static_cast<ScHandle>(handle);
  if (h == nullptr || h->kind != ScHandleObject::Kind::Service || !h->connection) return code(ERROR_INVALID_HANDLE);
  // A present but null list is sent as "no list": it grants everyone every right.
  std::vector<std::uint8_t> bytes;
  if (dacl != nullptr) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(dacl);
    // The copy length comes from the list's own header, so the memory behind dacl must hold
    // acl_size contiguous bytes.
    bytes.assign(p, p + dacl->acl_size);
  }
  auto answer = h->connection->call(wire::Op::SetSecurity,
                                    wire::Writer().u32(h->remote).u32(dacl != nullptr ? 1 : 0).bytes(bytes));
  // A remote error with no OS code becomes ERROR_GEN_FAILURE, so callers always get a numeric
  // code.
  if (!answer) return code(answer.error().raw_os_error().value_or(ERROR_GEN_FAILURE));
  return {};
}

}  // namespace platform::security
