#pragma once
// The manager's services: the database, each service's process and status,
// and the operations callers ask for. Every operation answers at once or
// within a bound, whatever other callers or services do.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "access.hpp"
#include "database.hpp"
#include "platform/file_identity.hpp"
#include "platform/service_control.hpp"
#include "safe_dir.hpp"

namespace platform::scm::manager {

using Code = std::int32_t;  // a Windows error code
template <typename T>
using Result = std::expected<T, Code>;

// An object a caller has opened, with the rights it was granted.
struct Handle {
  enum class Kind { Manager, Service } kind = Kind::Manager;
  std::uint32_t granted = 0;
  std::uint64_t service_id = 0;
};

using host::wire::ServiceSettings;

struct Settings {
  std::vector<std::string> environment;  // the manager's own, for services
  std::chrono::milliseconds start_timeout{30000};
  HumanUids humans;
};

class Services {
 public:
  // Reads the database (refusing one it cannot read whole) and ends the
  // processes a manager before this one left running.
  static std::expected<std::unique_ptr<Services>, std::string> open(const Dir& root, Settings settings);
  ~Services();

  const HumanUids& humans() const { return settings_.humans; }

  Result<Handle> open_manager(const Caller& caller, std::uint32_t access);
  Result<Handle> open_service(const Caller& caller, const Handle& manager, const std::optional<std::u16string>& name,
                              std::uint32_t access);
  Result<Handle> create_service(const Handle& manager, const std::optional<std::u16string>& name, std::uint32_t access,
                                const ServiceSettings& settings);
  // SERVICE_NO_CHANGE and absent settings keep their values.
  Result<void> change_config(const Handle& service, const ServiceSettings& settings);
  Result<void> change_description(const Handle& service, const std::optional<std::u16string>& description);
  Result<ServiceConfig> query_config(const Handle& service);
  Result<std::u16string> query_description(const Handle& service);
  Result<void> delete_service(const Handle& service);
  // The status and, while it runs, the process id.
  Result<std::pair<ServiceStatus, std::uint32_t>> query_status(const Handle& service, std::uint32_t info_level);
  Result<ServiceStatus> control(const Handle& service, std::uint32_t control);
  // `starter` is the caller's identity, handed to the service (see
  // platform::scm::service_starter).
  Result<void> start(const Handle& service, const std::vector<std::u16string>& args,
                     const files::FileIdentity& starter);
  Result<std::vector<std::uint8_t>> query_security(const Handle& service, std::uint32_t security_information);
  Result<void> set_security(const Handle& service, bool has_dacl, const std::vector<std::uint8_t>& dacl);

  // Asks every running service to stop, waits a bounded time, and ends the
  // ones still running.
  void shutdown();

 private:
  struct Channel;
  struct Run {
    std::uint64_t generation = 0;
    pid_t pid = 0;  // the current process, 0 when none
    ServiceStatus status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    bool connected = false;
    std::vector<std::u16string> start_args;
    std::shared_ptr<Channel> channel;
  };

  Services(Dir scm, Dir run, Database db, Settings settings);
  void end_leftover_processes();
  // The record of `h`, when `h` holds `right` (5) and the service still exists (1072).
  Result<ServiceRecord*> record(const Handle& h, std::uint32_t right);
  // Saves `next` and makes it the database: 0 or the error of the write.
  Code commit(Database next);
  ServiceStatus status_of(std::uint64_t id);
  void remove_if_deleted_and_stopped(std::uint64_t id);
  Result<ServiceStatus> send_control(std::uint64_t id, std::uint32_t control);
  void watch(std::uint64_t id, std::uint64_t generation, pid_t pid, host::Fd status);
  void set_stopped(Run& run, std::uint32_t exit_code);

  Dir scm_;
  Dir run_;
  Settings settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Database db_;
  std::map<std::uint64_t, Run> runs_;
  std::size_t watchers_ = 0;
};

}  // namespace platform::scm::manager
