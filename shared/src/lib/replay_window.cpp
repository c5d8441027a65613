#include "shared/replay_window.hpp"

#include <bit>
#include <cstring>

namespace shared {

namespace {

bool same(const Nonce& stored, std::span<const std::uint8_t, kNonceSize> nonce) {
  return std::memcmp(stored.data(), nonce.data(), kNonceSize) == 0;
}

}  // namespace

ReplayWindow::ReplayWindow(std::size_t capacity)
    : ring_(std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity)), slots_(2 * ring_.size(), 0) {}

std::size_t ReplayWindow::home_slot(std::span<const std::uint8_t, kNonceSize> nonce) const {
  // All twelve bytes are mixed in: a sender whose nonces are not random in
  // some bytes must not pile them onto a few slots.
  std::uint64_t low = 0;
  std::uint32_t high = 0;
  std::memcpy(&low, nonce.data(), 8);
  std::memcpy(&high, nonce.data() + 8, 4);
  std::uint64_t h = (low ^ (std::uint64_t{high} * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  h ^= h >> 31;
  return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

std::size_t ReplayWindow::find_slot(std::span<const std::uint8_t, kNonceSize> nonce) const {
  const std::size_t mask = slots_.size() - 1;
  // Never more than half the slots are used, so an empty one ends the search.
  for (std::size_t slot = home_slot(nonce);; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0 || same(ring_[entry - 1], nonce)) return slot;
  }
}

bool ReplayWindow::contains(std::span<const std::uint8_t, kNonceSize> nonce) const {
  return slots_[find_slot(nonce)] != 0;
}

void ReplayWindow::erase_slot(std::size_t slot) {
  // Linear probing: move later entries of the run back so that no search
  // stops early at the hole.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const std::size_t home = home_slot(ring_[slots_[next] - 1]);
    // The entry may fill the hole when its home is not in (hole, next].
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = 0;
}

void ReplayWindow::insert(std::span<const std::uint8_t, kNonceSize> nonce) {
  if (size_ == ring_.size()) {
    erase_slot(find_slot(ring_[next_]));
  } else {
    ++size_;
  }
  std::memcpy(ring_[next_].data(), nonce.data(), kNonceSize);
  slots_[find_slot(nonce)] = static_cast<std::uint32_t>(next_ + 1);
  next_ = (next_ + 1) & (ring_.size() - 1);
}

}  // namespace shared
