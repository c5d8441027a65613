#pragma once
// The machine's local time zone.

#include <chrono>
#include <optional>

namespace platform {

// How far local time is ahead of UTC at `utc`, in seconds; nullopt when the
// system cannot tell.
std::optional<long> utc_offset_seconds(std::chrono::system_clock::time_point utc);

}  // namespace platform
