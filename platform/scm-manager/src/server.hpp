#pragma once
// The manager's socket: every caller is served on a thread of its own, so
// that no caller, idle or slow, holds up another; a caller's identity comes
// from the socket's peer credentials, never from what it says.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_identity.hpp"
#include "safe_dir.hpp"
#include "services.hpp"

namespace platform::scm::manager {

class Server {
 public:
  // Binds <scm>/manager.sock, open to every local user (0666).
  static std::expected<std::unique_ptr<Server>, std::string> bind(const Dir& scm, Services& services);

  // Serves until SIGTERM, SIGINT or an elevated caller's Shutdown request
  // (these signals must be blocked in every thread), then stops the
  // services and removes the socket. `release` runs last, before the
  // Shutdown callers get their answer.
  void run(const std::function<void()>& release);

 private:
  Server(const Dir& scm, Services& services, host::Fd listener, host::Fd wake);
  void serve(host::Fd connection, files::FileIdentity peer);
  std::string answer(std::string_view request, const Caller& user, const files::FileIdentity& peer,
                     std::map<std::uint32_t, Handle>& handles, std::uint32_t& next_handle, bool* shutdown);

  const Dir& scm_;
  Services& services_;
  host::Fd listener_;
  host::Fd wake_read_;
  host::Fd wake_write_;
  std::mutex mutex_;
  std::map<uid_t, std::size_t> connections_;  // per non-root user
  std::size_t total_ = 0;
  std::vector<host::Fd> shutdown_callers_;
};

}  // namespace platform::scm::manager
