#pragma once
// The system's random sources: the preferred generator and its fallback.

#include <cstdint>
#include <expected>
#include <span>

#include "platform/io_error.hpp"

namespace platform {

// The system-preferred generator (getrandom on this host).
std::expected<void, IoError> system_preferred_random(std::span<std::uint8_t> out);
// The system's fallback generator (/dev/urandom on this host).
std::expected<void, IoError> system_fallback_random(std::span<std::uint8_t> out);

}  // namespace platform
