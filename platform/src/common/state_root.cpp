/*
 * Returns the state directory: a non-empty environment variable overrides the fixed default path.
 */
#include "platform/state_root.hpp"

#include <cstdlib>

namespace platform {

std::filesystem::path state_root() {
  const char* env = std::getenv("QUARRO_LAN_HOST_ROOT");
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  return std::filesystem::path("/var/lib/quarro-lan-host");
}

}  // namespace platform
