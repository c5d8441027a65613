#pragma once
// The host state root: the one directory that holds the host's registry,
// device tree, driver store, service database and run-time sockets.

#include <filesystem>

namespace platform {

// $QUARRO_LAN_HOST_ROOT, or /var/lib/quarro-lan-host.
std::filesystem::path state_root();

}  // namespace platform
