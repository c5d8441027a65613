#include "shared/replay_window.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace shared {

namespace {

constexpr Nonce kEmpty{};

// Twelve bytes as two loads: the library's memcmp is a call per probe.
bool same(const std::uint8_t* a, const std::uint8_t* b) {
  static_assert(kNonceSize == 12);
  std::uint64_t a8, b8;
  std::uint32_t a4, b4;
  std::memcpy(&a8, a, 8);
  std::memcpy(&b8, b, 8);
  std::memcpy(&a4, a + 8, 4);
  std::memcpy(&b4, b + 8, 4);
  return ((a8 ^ b8) | (a4 ^ b4)) == 0;
}

bool is_zero(std::span<const std::uint8_t, kNonceSize> nonce) { return same(nonce.data(), kEmpty.data()); }

}  // namespace

ReplayWindow::ReplayWindow(std::size_t generation) : generation_(std::bit_ceil(std::max<std::size_t>(generation, 2))) {
  // Never more than half full, so an empty slot ends every search.
  current_.slots.resize(2 * generation_);
  previous_.slots.resize(2 * generation_);
}

std::size_t ReplayWindow::home_slot(std::span<const std::uint8_t, kNonceSize> nonce) const {
  // All twelve bytes are mixed in: a sender whose nonces are not random in
  // some bytes must not pile them onto a few slots.
  std::uint64_t low = 0;
  std::uint32_t high = 0;
  std::memcpy(&low, nonce.data(), 8);
  std::memcpy(&high, nonce.data() + 8, 4);
  std::uint64_t h = (low ^ (std::uint64_t{high} * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  h ^= h >> 31;
  return static_cast<std::size_t>(h) & (current_.slots.size() - 1);
}

std::size_t ReplayWindow::find_slot(const Table& table, std::span<const std::uint8_t, kNonceSize> nonce) const {
  const std::size_t mask = table.slots.size() - 1;
  for (std::size_t slot = home_slot(nonce);; slot = (slot + 1) & mask) {
    const Nonce& stored = table.slots[slot];
    if (same(stored.data(), kEmpty.data()) || same(stored.data(), nonce.data())) return slot;
  }
}

bool ReplayWindow::holds(const Table& table, std::span<const std::uint8_t, kNonceSize> nonce) const {
  if (is_zero(nonce)) return table.zero;
  return !same(table.slots[find_slot(table, nonce)].data(), kEmpty.data());
}

bool ReplayWindow::contains(std::span<const std::uint8_t, kNonceSize> nonce) const {
  return holds(current_, nonce) || holds(previous_, nonce);
}

void ReplayWindow::insert(std::span<const std::uint8_t, kNonceSize> nonce) {
  if (current_.used == generation_) {
    std::swap(current_, previous_);
    std::fill(current_.slots.begin(), current_.slots.end(), kEmpty);
    current_.used = 0;
    current_.zero = false;
  }
  ++current_.used;
  if (is_zero(nonce)) {
    current_.zero = true;
    return;
  }
  std::memcpy(current_.slots[find_slot(current_, nonce)].data(), nonce.data(), kNonceSize);
}

}  // namespace shared
