#pragma once
// The nonces a session accepted most recently. The datagram format has no
// counter, but every sender draws a fresh random nonce per datagram, so a
// nonce seen again is a replay or a duplicate made by the network.
//
// Memory is fixed when the window is made: 12 bytes per nonce plus two
// 4-byte slots of the hash index, 20 bytes per nonce; the default window of
// 8192 nonces takes 160 KiB. A replay of a datagram that has left the window
// (more than `capacity` newer datagrams were accepted since) is not caught.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "shared/tunnel.hpp"

namespace shared {

class ReplayWindow {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  // `capacity` is rounded up to a power of two (at least 2).
  explicit ReplayWindow(std::size_t capacity = kDefaultCapacity);

  bool contains(std::span<const std::uint8_t, kNonceSize> nonce) const;
  // Records a nonce that is not in the window; the oldest one leaves when
  // the window is full.
  void insert(std::span<const std::uint8_t, kNonceSize> nonce);

  std::size_t capacity() const { return ring_.size(); }
  std::size_t size() const { return size_; }
  std::size_t memory_bytes() const {
    return ring_.size() * sizeof(Nonce) + slots_.size() * sizeof(std::uint32_t);
  }

 private:
  std::size_t home_slot(std::span<const std::uint8_t, kNonceSize> nonce) const;
  // The slot that holds `nonce`, or the empty slot where its search ended.
  std::size_t find_slot(std::span<const std::uint8_t, kNonceSize> nonce) const;
  void erase_slot(std::size_t slot);

  std::vector<Nonce> ring_;           // oldest at next_ once full
  std::vector<std::uint32_t> slots_;  // ring index + 1; 0 is empty
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

}  // namespace shared
