#pragma once
// Where nonces come from. Tests replace the random sources to reach the
// fallback and the fatal path.

#include <cstdint>
#include <expected>
#include <span>

#include "platform/io_error.hpp"
#include "shared/tunnel.hpp"

namespace shared::detail {

using RandomSource = std::expected<void, platform::IoError> (*)(std::span<std::uint8_t>);

// Draws a nonce from the preferred source, or from the fallback when the
// preferred one fails; panics when neither yields bytes.
void draw_nonce(std::span<std::uint8_t, kNonceSize> out);

// Replaces the sources (nullptr restores the system's). Not thread-safe:
// for tests only.
void set_random_sources(RandomSource preferred, RandomSource fallback);

}  // namespace shared::detail
