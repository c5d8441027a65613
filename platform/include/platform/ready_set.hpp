#pragma once
// A set of descriptors waited on together for input (or the peer's end),
// with a wake-up any thread may signal. A failure is the IoError of the
// host's errno value (host_errno() gives it).

#include <cstddef>
#include <expected>
#include <span>

#include "base/unique_fd.hpp"
#include "platform/io_error.hpp"

namespace platform {

class ReadySet {
 public:
  static std::expected<ReadySet, IoError> create();

  std::expected<void, IoError> add(int fd);
  void remove(int fd);
  // Ends a wait() now or the next one to come; safe from any thread.
  void wake() const;

  struct Ready {
    // How many of the descriptors given to wait() are ready.
    std::size_t count = 0;
    // wake() was called since the last wait that said so.
    bool woken = false;
  };
  // Blocks until a descriptor is ready or wake() is called (retried when
  // interrupted). The ready ones are put in `ready`.
  std::expected<Ready, IoError> wait(std::span<int> ready);

 private:
  ReadySet(base::UniqueFd poll, base::UniqueFd wake) : poll_(std::move(poll)), wake_(std::move(wake)) {}
  base::UniqueFd poll_;
  base::UniqueFd wake_;
};

}  // namespace platform
