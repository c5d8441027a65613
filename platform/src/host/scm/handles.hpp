#pragma once
// Handle objects of the host manager and helpers shared by its call files.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/io_error.hpp"
#include "platform/service_control.hpp"

namespace platform::scm {

struct ScHandleObject {
  enum class Kind { Manager, Service } kind;
  std::uint32_t granted = 0;
  std::uint64_t service_id = 0;
  std::u16string service_name;
};

}  // namespace platform::scm

namespace platform::scm::host {

// A control request on the wire: control code and event type; the answer is
// the handler's return code.
struct ControlRequest {
  std::uint32_t control;
  std::uint32_t event_type;
};

inline IoError win(std::int32_t code) { return IoError::from_os(code); }

// An address for `path`; a path too long for sun_path is reached through
// the folder's descriptor (`*dir_fd` is then set and must be closed).
bool unix_address(const std::filesystem::path& path, sockaddr_un* addr, socklen_t* len, int* dir_fd);

// The right a control needs on the service (0 for codes ControlService refuses).
std::uint32_t right_for_control(std::uint32_t control);

}  // namespace platform::scm::host
