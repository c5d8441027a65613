#pragma once
// Helpers shared by the channel tests.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "ipc/channel.hpp"
#include "platform_testing/host_root.hpp"

namespace ipc::testing {

using platform::testing::TempHostRoot;

// Whether the peer of `fd` has gone: a read that would not block sees the end.
inline bool peer_closed(const Receiver& receiver) {
  char byte;
  return ::recv(receiver.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 1u;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace ipc::testing
