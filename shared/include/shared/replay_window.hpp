#pragma once
// The nonces a session accepted most recently. The datagram format has no
// counter, but every sender draws a fresh random nonce per datagram, so a
// nonce seen again is a replay or a duplicate made by the network.
//
// Two generations of `generation` nonces each: a lookup tries both, a new
// nonce goes into the current one, and a full current generation becomes
// the previous one (the old previous one is forgotten at once). So the
// window always holds the last `generation` accepted nonces and at most
// twice that. Memory is fixed when the window is made: two hash tables of
// twice `generation` slots of 12 bytes; the default generation of 4096
// takes 192 KiB. A replay of a datagram that has left the window is not
// caught.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shared/tunnel.hpp"

namespace shared {

class ReplayWindow {
 public:
  static constexpr std::size_t kDefaultGeneration = 4096;

  // `generation` is rounded up to a power of two (at least 2).
  explicit ReplayWindow(std::size_t generation = kDefaultGeneration);

  bool contains(std::span<const std::uint8_t, kNonceSize> nonce) const;
  // Records a nonce that is not in the window.
  void insert(std::span<const std::uint8_t, kNonceSize> nonce);

  // The number of last accepted nonces that are always remembered.
  std::size_t capacity() const { return generation_; }
  std::size_t size() const { return current_.used + previous_.used; }
  std::size_t memory_bytes() const { return 2 * current_.slots.size() * sizeof(Nonce); }

 private:
  struct Table {
    std::vector<Nonce> slots;  // all zero: empty
    std::size_t used = 0;
    bool zero = false;  // the all-zero nonce, which cannot be stored in a slot
  };

  std::size_t home_slot(std::span<const std::uint8_t, kNonceSize> nonce) const;
  // The slot that holds `nonce`, or the empty slot where its search ended.
  std::size_t find_slot(const Table& table, std::span<const std::uint8_t, kNonceSize> nonce) const;
  bool holds(const Table& table, std::span<const std::uint8_t, kNonceSize> nonce) const;

  std::size_t generation_;
  Table current_;
  Table previous_;
};

}  // namespace shared
