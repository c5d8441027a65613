#pragma once
// Helpers shared by the channel tests.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ipc/channel.hpp"

namespace ipc::testing {

// Points the host state root at a fresh temporary directory for one test.
class TempHostRoot {
 public:
  TempHostRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ipc-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
    const char* old = std::getenv("QUARRO_LAN_HOST_ROOT");
    if (old != nullptr) saved_ = old;
    ::setenv("QUARRO_LAN_HOST_ROOT", root_.c_str(), 1);
  }
  ~TempHostRoot() {
    if (saved_) {
      ::setenv("QUARRO_LAN_HOST_ROOT", saved_->c_str(), 1);
    } else {
      ::unsetenv("QUARRO_LAN_HOST_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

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
