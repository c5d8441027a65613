#pragma once
// Local record sockets (Unix-domain SOCK_SEQPACKET) that carry descriptors
// beside their records, and sealed memory files for payloads too large for
// one record. A failure is the IoError of the host's errno value
// (host_errno() gives it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/files.hpp"
#include "platform/io_error.hpp"

namespace platform::local_socket {

using base::UniqueFd;

// A new socket, close-on-exec.
std::expected<UniqueFd, IoError> open();
// Two connected sockets.
std::expected<std::pair<UniqueFd, UniqueFd>, IoError> pair();

// Binds or connects `socket` to `name` inside `dir`. The address goes
// through the open directory (/proc/self/fd/<dir>/<name>), so the directory
// checked is the one used even if its path is swapped meanwhile;
// ENAMETOOLONG when that does not fit an address. A bind refuses a name
// that exists.
std::expected<void, IoError> bind_in(int socket, const files::Directory& dir, const std::string& name);
// With a `bound`, a server whose queue of connections stays full that long
// fails the connect with ETIMEDOUT.
std::expected<void, IoError> connect_in(int socket, const files::Directory& dir, const std::string& name,
                                        std::optional<std::chrono::milliseconds> bound = std::nullopt);
std::expected<void, IoError> listen(int socket, int backlog);
// The next connection, close-on-exec (retried when interrupted).
std::expected<UniqueFd, IoError> accept(int listener);

// Whether `fd` is a socket of this kind.
bool is_record_socket(int fd);

// Sends one record made of `parts` with `fds` attached (retried when
// interrupted; never raises SIGPIPE). EMSGSIZE: larger than the socket's
// buffer. With a `deadline`, ETIMEDOUT when the peer has not made room for
// the record by then; nothing of it is sent.
std::expected<void, IoError> send_record(int socket, std::span<const std::span<const std::uint8_t>> parts,
                                         std::span<const int> fds,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

struct Received {
  std::size_t size = 0;
  // The record or its descriptors did not fit what was given.
  bool truncated = false;
  // Every descriptor that came, close-on-exec, owned here.
  std::vector<UniqueFd> fds;
};
// Receives one record into `buffer` with up to `max_fds` descriptors;
// without `wait`, EAGAIN when none is queued.
std::expected<Received, IoError> receive_record(int socket, std::span<std::uint8_t> buffer, std::size_t max_fds,
                                                bool wait);

// After a record of nothing: whether that was the peer's end rather than an
// empty record from a peer still there. Records still queued behind it mean
// a record too: the end comes last.
bool peer_has_left(int socket);

// False when the deadline passed before `fd` was readable.
std::expected<bool, IoError> wait_readable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline);
// The same for room to write.
std::expected<bool, IoError> wait_writable(int fd, std::optional<std::chrono::steady_clock::time_point> deadline);

// A memory file holding `bytes`, sealed against every further change.
std::expected<UniqueFd, IoError> make_sealed_file(std::span<const std::uint8_t> bytes);

struct MemoryFileInfo {
  bool regular = false;
  std::uint64_t size = 0;
  // Sealed against shrinking, growing and writing.
  bool sealed = false;
};
std::expected<MemoryFileInfo, IoError> memory_file_info(int fd);
// Reads up to `out.size()` bytes at `offset`: how many (0 at the end).
std::expected<std::size_t, IoError> read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

}  // namespace platform::local_socket
