#pragma once
// Windows error codes the system meets, with the system's own wording and
// the kind each stands for, and the mapping from host errno values.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/io_error.hpp"

namespace platform::win32 {

// errno values with no Windows counterpart keep their number under this
// flag (the "customer" bit of Windows error codes).
inline constexpr std::uint32_t kHostErrnoFlag = 0x20000000u;

std::optional<std::string_view> message_of(std::uint32_t code);
ErrorKind kind_of(std::uint32_t code);
std::uint32_t from_errno(int err);

}  // namespace platform::win32
