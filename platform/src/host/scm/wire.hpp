#pragma once
// What the host manager and its users say to each other: requests from
// callers on the manager's socket, and the private channel between the
// manager and a service process it started. Every message is one
// SOCK_SEQPACKET record of little-endian fields.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/service_control.hpp"

namespace platform::scm::host {

using Fd = base::UniqueFd;

namespace wire {

// Requests on the manager's socket: the operation, the flags, then its fields.
// The answer: a Windows error code, then (on success) the result's fields.
enum class Op : std::uint32_t {
  OpenManager = 1,
  OpenService,
  CreateService,
  ChangeConfig,
  ChangeDescription,
  QueryConfig,
  QueryDescription,
  DeleteService,
  QueryStatus,
  Control,
  Start,
  Close,
  QuerySecurity,
  SetSecurity,
  Shutdown,
};
// Check this request as one of a caller without elevation (it can only take
// rights away).
inline constexpr std::uint32_t kRestricted = 1;

// The service channel: two socket pairs handed to the service process. On
// the control pair the manager asks and the service answers; on the status
// pair the service reports and the manager acknowledges.
enum class Channel : std::uint32_t {
  Hello = 1,     // service: its pid
  HelloReply,    // manager: error code, service name, start arguments
  Status,        // service: a status record
  StatusReply,   // manager: error code
  Control,       // manager: sequence number, control code, event type
  ControlReply,  // service: sequence number, handler's answer
};
inline constexpr int kServiceControlFd = 3;
inline constexpr int kServiceStatusFd = 4;
inline constexpr const char* kControlFdVariable = "QUARRO_LAN_SCM_CONTROL_FD";
// Who asked for the start: "uid:gid:groups" (platform/file_identity.hpp).
inline constexpr const char* kStarterVariable = "QUARRO_LAN_SCM_STARTED_BY";
inline constexpr const char* kStatusFdVariable = "QUARRO_LAN_SCM_STATUS_FD";

inline constexpr std::size_t kMaxRecord = 64 * 1024;

// The settings that CreateServiceW and ChangeServiceConfigW take; an absent
// one keeps its value (or takes its default on creation).
struct ServiceSettings {
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  std::optional<std::u16string> binary_path, load_order_group, dependencies, account, display_name;
};

class Writer {
 public:
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& text(std::u16string_view s);
  // Absent (null) or present.
  Writer& optional_text(const char16_t* s);
  Writer& optional_text(const std::optional<std::u16string>& s);
  Writer& texts(const std::vector<std::u16string>& list);
  Writer& bytes(std::span<const std::uint8_t> b);
  Writer& status(const ServiceStatus& s);
  Writer& settings(const ServiceSettings& s);
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Reads fields in order; a short or malformed record sets failed() and
// yields empty values from then on.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint32_t u32();
  std::uint64_t u64();
  std::u16string text();
  std::optional<std::u16string> optional_text();
  std::vector<std::u16string> texts();
  std::vector<std::uint8_t> bytes();
  ServiceStatus status();
  ServiceSettings settings();
  bool failed() const { return failed_; }
  // Every field read and nothing left over.
  bool complete() const { return !failed_ && pos_ == data_.size(); }

 private:
  bool take(std::size_t n, const char** at);
  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

using Clock = std::chrono::steady_clock;

// Sends one record, waiting at most until `deadline` for room: 0 or an errno
// value (ETIMEDOUT when the peer does not take it).
int send_record(int fd, std::string_view record, Clock::time_point deadline);
// Receives one record; no deadline waits as long as it takes. Errors: errno
// values; ECONNRESET for an orderly end, EMSGSIZE for an oversized record.
std::expected<std::string, int> recv_record(int fd, std::optional<Clock::time_point> deadline);
// Waits until `fd` has one of `events` or the deadline passes: >0 ready,
// 0 timed out, <0 error.
int wait_for(int fd, short events, std::optional<Clock::time_point> deadline);

// <root>/scm, the manager's folder, and its socket there.
std::filesystem::path scm_dir(const std::filesystem::path& root);
std::filesystem::path socket_path(const std::filesystem::path& root);
inline constexpr const char* kSocketName = "manager.sock";

// An address for `path`; a path too long for sun_path is reached through
// the folder's descriptor (`*dir_fd` is then set and must be closed).
bool unix_address(const std::filesystem::path& path, sockaddr_un* addr, socklen_t* len, Fd* dir_fd);

}  // namespace wire
}  // namespace platform::scm::host
