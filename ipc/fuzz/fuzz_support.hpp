#pragma once
// What the channel fuzzers share: aborting checks, a fresh channel end and a
// descriptor-leak probe.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "ipc/channel.hpp"

namespace ipc::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// The lowest free descriptor number: it grows when an input leaks one.
inline int lowest_free_descriptor() {
  const UniqueFd fd(::fcntl(0, F_DUPFD_CLOEXEC, 0));
  check(fd.valid());
  return fd.get();
}

// One end of a fresh channel, of the side asked for.
inline Endpoint fresh_end(Endpoint::Side side) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  return Endpoint(side, std::move(ends[side == Endpoint::Side::Sending ? 0 : 1]));
}

}  // namespace ipc::fuzz
