#pragma once
// The host manager's state: the service database and each service's run
// state, kept as files under the host root and shared by every process that
// uses the manager (a lock file serialises changes; files are replaced by
// rename so that readers never see half a file).

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/service_control.hpp"

namespace platform::scm::host {

struct ServiceRecord {
  std::uint64_t id = 0;  // unique for each created service; names its run folder
  std::u16string name;
  std::u16string display_name;
  std::uint32_t service_type = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t start_type = SERVICE_DEMAND_START;
  std::uint32_t error_control = SERVICE_ERROR_NORMAL;
  std::u16string binary_path;
  std::u16string load_order_group;
  std::u16string dependencies;
  std::u16string account;
  std::u16string description;
  std::vector<std::uint8_t> security_descriptor;
  bool marked_for_delete = false;
};

struct Database {
  std::uint64_t next_id = 1;
  std::vector<ServiceRecord> services;

  ServiceRecord* find(std::u16string_view name);
  ServiceRecord* find_id(std::uint64_t id);
};

// What the manager knows of a service's current or last process.
struct RunState {
  std::uint32_t pid = 0;
  std::uint64_t process_start_time = 0;  // from /proc, guards against pid reuse
  std::string token;                    // handed to the process in its environment
  bool dispatcher_connected = false;
  ServiceStatus status;
};

std::filesystem::path scm_dir();
std::filesystem::path run_dir(std::uint64_t id);

// Exclusive lock on the manager's state for the life of the object.
class StateLock {
 public:
  static std::expected<StateLock, IoError> acquire();
  StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();
  int fd() const { return fd_; }

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

std::expected<Database, IoError> load_database();
std::expected<void, IoError> save_database(const Database& db);

std::optional<RunState> load_run_state(std::uint64_t id);
std::expected<void, IoError> save_run_state(std::uint64_t id, const RunState& state);

// The process `pid` still runs (and is not a zombie) and began at `start_time`.
bool process_alive(std::uint32_t pid, std::uint64_t start_time);
std::optional<std::uint64_t> process_start_time(pid_t pid);

// The status a query sees: Stopped when no process runs for the service.
ServiceStatus effective_status(const ServiceRecord& record, const std::optional<RunState>& run,
                               std::uint32_t* process_id);

// Windows' default access list of a new service.
std::vector<std::uint8_t> default_service_security();
// The rights `descriptor` grants this caller (every right when elevated).
std::uint32_t granted_service_rights(const std::vector<std::uint8_t>& descriptor, bool elevated);
// The rights that `descriptor` grants to the groups every signed-in user holds.
std::uint32_t interactive_rights(const std::vector<std::uint8_t>& descriptor);
bool caller_elevated();

// Case-insensitive identity of a service name (ASCII case folding).
bool same_name(std::u16string_view a, std::u16string_view b);

// Atomically replaces `path` with `contents`.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view contents);

}  // namespace platform::scm::host
