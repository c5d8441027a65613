#pragma once
// The caller's side of the host manager: a connection to the manager
// process and the handle objects that name the manager's objects on it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/io_error.hpp"
#include "platform/service_control.hpp"
#include "wire.hpp"

namespace platform::scm::host {

// One connection to the manager, shared by a manager handle and the service
// handles opened through it. Calls on it take turns.
class Connection {
 public:
  // RPC_S_SERVER_UNAVAILABLE when no manager serves the host root.
  static std::expected<std::shared_ptr<Connection>, IoError> open(const std::filesystem::path& root);
  explicit Connection(Fd fd) : fd_(std::move(fd)) {}

  // Sends the request and returns the answer's fields after its error code;
  // a non-zero code comes back as that Windows error.
  std::expected<std::string, IoError> call(wire::Op op, const wire::Writer& fields);

 private:
  std::mutex mutex_;
  Fd fd_;
};

inline IoError win(std::int32_t code) { return IoError::from_os(code); }

}  // namespace platform::scm::host

namespace platform::scm {

struct ScHandleObject {
  enum class Kind { Manager, Service } kind;
  std::shared_ptr<host::Connection> connection;
  std::uint32_t remote = 0;  // the manager's number for the object
};

}  // namespace platform::scm
