/*
 * Finds the running program's own file by reading the /proc/self/exe link, turning a read
 * failure's errno into an IoError through win32_from_errno.
 */
#include "platform/module.hpp"

#include <cerrno>

#include "platform/io_error.hpp"

namespace platform {

std::expected<std::filesystem::path, IoError> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_os(win32_from_errno(ec.value())));
  return path;
}

}  // namespace platform
