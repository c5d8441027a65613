// The calls of the manager's clients: handles, configuration, status,
// controls and start, each one request to the manager process, which checks
// the caller's rights by its peer credentials.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "handles.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/state_root.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform::scm {

using namespace platform::scm::host;
namespace fs = std::filesystem;
using wire::Op;

namespace {

// When set, every request carries kRestricted in its header; only the testing hook below changes
// it.
std::atomic<bool> g_act_without_elevation{false};

// The longest the manager itself takes for a call (a start or a control
// waiting for the service) is well below this.
constexpr std::chrono::minutes kCallLimit{5};

// Keeps each string followed by its NUL and drops the closing one: u"a\0b\0\0" becomes "a\0b\0",
// four units. A null pointer and an empty list both give an empty string.
std::u16string multi_string(const char16_t* s) {
  // A double-NUL-terminated list, kept with its inner NULs.
  std::u16string out;
  if (s == nullptr) return out;
  while (*s != 0) {
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    out.append(s, n);
    out.push_back(0);
    s += n + 1;
  }
  return out;
}

// A null pointer becomes nullopt, so it stays distinct from an empty string on the wire.
std::optional<std::u16string> text_of(const char16_t* s) {
  if (s == nullptr) return std::nullopt;
  std::size_t n = 0;
  while (s[n] != 0) ++n;
  return std::u16string(s, n);
}

// Dependencies stay at their default when null and otherwise go out as one string with inner NULs
// kept.
wire::ServiceSettings settings_of(std::uint32_t service_type, std::uint32_t start_type, std::uint32_t error_control,
                                  const char16_t* binary_path, const char16_t* load_order_group,
                                  const char16_t* dependencies, const char16_t* account, const char16_t* display_name) {
  wire::ServiceSettings s{
      service_type, start_type,       error_control,        text_of(binary_path), text_of(load_order_group),
      {},           text_of(account), text_of(display_name)};
  if (dependencies != nullptr) s.dependencies = multi_string(dependencies);
  return s;
}

// A handle is usable only if its kind matches and it still holds a connection; a manager handle
// passed where a service handle is expected fails.
bool is(ScHandle h, ScHandleObject::Kind kind) { return h != nullptr && h->kind == kind && h->connection; }

}  // namespace

namespace host {

// Reads the variable as a whole positive integer of milliseconds: "1500" gives 1.5 s, while "15s",
// "0" or "-5" fall back to 30000.
std::chrono::milliseconds start_timeout() {
  const char* env = std::getenv("QUARRO_LAN_SCM_START_TIMEOUT_MS");
  long long ms = 0;
  if (env != nullptr) {
    std::string_view text(env);
    auto r = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (r.ec == std::errc{} && r.ptr == text.data() + text.size() && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(30000);
}

namespace testing {
void act_without_elevation(bool on) { g_act_without_elevation.store(on); }
}  // namespace testing

std::expected<std::shared_ptr<Connection>, IoError> Connection::open(const fs::path& root) {
  // SOCK_SEQPACKET keeps record boundaries, so each request and each answer travels as one record.
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::last_errno());
  sockaddr_un addr;
  socklen_t len = 0;
  Fd dir_fd;
  // dir_fd is only needed while connecting and is closed right after.
  bool addressed = wire::unix_address(wire::socket_path(root), &addr, &len, &dir_fd);
  int rc = -1;
  // Connect is retried on EINTR; when addressing fails rc stays -1 and the call reports the
  // manager unavailable.
  if (addressed) {
    do {
      rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
  }
  dir_fd.reset();
  // No socket, nobody listening, or no way to reach it: the manager is not
  // there for this caller.
  if (rc != 0) return std::unexpected(win(RPC_S_SERVER_UNAVAILABLE));
  return std::make_shared<Connection>(std::move(fd));
}

std::expected<std::string, IoError> Connection::call(Op op, const wire::Writer& fields) {
  wire::Writer head;
  // The header is the op and the flags word, one u32 each, ahead of the call's own fields.
  head.u32(static_cast<std::uint32_t>(op)).u32(g_act_without_elevation.load() ? wire::kRestricted : 0);
  std::string request = head.data() + fields.data();
  // Service handles share their manager's connection, so the lock keeps each request paired with
  // its answer when several threads call at once.
  std::lock_guard lock(mutex_);
  if (!fd_) return std::unexpected(win(RPC_S_CALL_FAILED));
  // One deadline covers both the send and the receive.
  auto deadline = wire::Clock::now() + kCallLimit;
  if (wire::send_record(fd_.get(), request, deadline) != 0) {
    // Resetting fd_ makes every later call on this connection fail at once with RPC_S_CALL_FAILED
    // instead of reading an answer meant for an earlier request.
    fd_.reset();
    return std::unexpected(win(RPC_S_CALL_FAILED));
  }
  auto answer = wire::recv_record(fd_.get(), deadline);
  // Fewer than four bytes cannot hold the status code.
  if (!answer || answer->size() < 4) {
    // The manager went away or never answered; this connection is done.
    fd_.reset();
    return std::unexpected(win(RPC_S_CALL_FAILED));
  }
  wire::Reader r(*answer);
  // The first u32 of an answer is a Win32 code; zero means success and the rest is the payload,
  // anything else is returned as the error.
  auto code = static_cast<std::int32_t>(r.u32());
  if (code != 0) return std::unexpected(win(code));
  return answer->substr(4);
}

}  // namespace host

namespace {

// The payload must be exactly one u32, the manager's number for the object; any other length is
// RPC_S_CALL_FAILED.
std::expected<std::uint32_t, IoError> handle_number(const std::expected<std::string, IoError>& answer) {
  if (!answer) return std::unexpected(answer.error());
  wire::Reader r(*answer);
  std::uint32_t n = r.u32();
  if (!r.complete()) return std::unexpected(win(RPC_S_CALL_FAILED));
  return n;
}

std::expected<void, IoError> no_result(const std::expected<std::string, IoError>& answer) {
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace

// Each manager handle opens its own connection; handles from open_service and create_service reuse
// it.
std::expected<ScHandle, IoError> open_sc_manager(std::uint32_t desired_access) {
  auto connection = Connection::open(platform::state_root());
  if (!connection) return std::unexpected(connection.error());
  auto n = handle_number((*connection)->call(Op::OpenManager, wire::Writer().u32(desired_access)));
  if (!n) return std::unexpected(n.error());
  // The handle records its kind, the connection and the manager's number; later calls send that
  // number first.
  return new ScHandleObject{ScHandleObject::Kind::Manager, std::move(*connection), *n};
}

std::expected<ScHandle, IoError> open_service(ScHandle manager, const char16_t* service_name,
                                              std::uint32_t desired_access) {
  if (!is(manager, ScHandleObject::Kind::Manager)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  // A null name fails here without any request being sent.
  if (service_name == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
  auto n = handle_number(manager->connection->call(
      Op::OpenService, wire::Writer().u32(manager->remote).optional_text(service_name).u32(desired_access)));
  if (!n) return std::unexpected(n.error());
  // Copying the shared_ptr keeps the connection alive until the last handle on it is closed.
  return new ScHandleObject{ScHandleObject::Kind::Service, manager->connection, *n};
}

std::expected<ScHandle, IoError> create_service(ScHandle manager, const char16_t* service_name,
                                                const char16_t* display_name, std::uint32_t desired_access,
                                                std::uint32_t service_type, std::uint32_t start_type,
                                                std::uint32_t error_control, const char16_t* binary_path_name,
                                                const char16_t* load_order_group, const char16_t* dependencies,
                                                const char16_t* service_start_name, const char16_t* password) {
  (void)password;  // accounts are not logged on to on this host; nothing is sent or stored
  if (!is(manager, ScHandleObject::Kind::Manager)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  // A null name or binary path fails here without any request being sent.
  if (service_name == nullptr || binary_path_name == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
  wire::Writer w;
  w.u32(manager->remote).optional_text(service_name).u32(desired_access);
  w.settings(settings_of(service_type, start_type, error_control, binary_path_name, load_order_group, dependencies,
                         service_start_name, display_name));
  auto n = handle_number(manager->connection->call(Op::CreateService, w));
  if (!n) return std::unexpected(n.error());
  return new ScHandleObject{ScHandleObject::Kind::Service, manager->connection, *n};
}

std::expected<void, IoError> change_service_config(ScHandle service, std::uint32_t service_type,
                                                   std::uint32_t start_type, std::uint32_t error_control,
                                                   const char16_t* binary_path_name, const char16_t* load_order_group,
                                                   const char16_t* dependencies, const char16_t* service_start_name,
                                                   const char16_t* password, const char16_t* display_name) {
  (void)password;
  // Null strings are sent as absent fields, unlike empty ones.
  if (!is(service, ScHandleObject::Kind::Service)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  wire::Writer w;
  w.u32(service->remote)
      .settings(settings_of(service_type, start_type, error_control, binary_path_name, load_order_group, dependencies,
                            service_start_name, display_name));
  return no_result(service->connection->call(Op::ChangeConfig, w));
}

std::expected<void, IoError> change_service_config2(ScHandle service, std::uint32_t info_level, const void* info) {
  if (!is(service, ScHandleObject::Kind::Service)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  // Only SERVICE_CONFIG_DESCRIPTION is handled; info is then read as a ServiceDescription.
  if (info_level != SERVICE_CONFIG_DESCRIPTION || info == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
  const auto* d = static_cast<const ServiceDescription*>(info);
  // An absent description changes nothing, but the right is still checked.
  return no_result(service->connection->call(Op::ChangeDescription,
                                             wire::Writer().u32(service->remote).optional_text(d->description)));
}

std::expected<ServiceConfig, IoError> query_service_config(ScHandle service) {
  if (!is(service, ScHandleObject::Kind::Service)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  auto answer = service->connection->call(Op::QueryConfig, wire::Writer().u32(service->remote));
  if (!answer) return std::unexpected(answer.error());
  // Fields are read in the order the manager writes them; complete() fails if a read ran short or
  // bytes are left over, and that answer is treated as a failed call.
  wire::Reader r(*answer);
  ServiceConfig c;
  c.service_type = r.u32();
  c.start_type = r.u32();
  c.error_control = r.u32();
  c.binary_path_name = r.text();
  c.load_order_group = r.text();
  c.dependencies = r.text();
  c.service_start_name = r.text();
  c.display_name = r.text();
  if (!r.complete()) return std::unexpected(win(RPC_S_CALL_FAILED));
  return c;
}

std::expected<std::u16string, IoError> query_service_description(ScHandle service) {
  if (!is(service, ScHandleObject::Kind::Service)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  auto answer = service->connection->call(Op::QueryDescription, wire::Writer().u32(service->remote));
  if (!answer) return std::unexpected(answer.error());
  wire::Reader r(*answer);
  // complete() below rejects an answer with anything besides the single text.
  auto text = r.text();
  if (!r.complete()) return std::unexpected(win(RPC_S_CALL_FAILED));
  return text;
}

std::expected<void, IoError> delete_service(ScHandle service) {
  if (!is(service, ScHandleObject::Kind::Service)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  return no_result(service->connection->call(Op::DeleteService, wire::Writer().u32(service->remote)));
}

std::expected<ServiceStatusProcess, IoError> query_service_status_ex(ScHandle service, std::uint32_t info_level) {
  if (!is(service, ScHandleObject::Kind::Service)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  // info_level is passed through to the manager unchanged.
  auto answer = service->connection->call(Op::QueryStatus, wire::Writer().u32(service->remote).u32(info_level));
  if (!answer) return std::unexpected(answer.error());
  wire::Reader r(*answer);
  ServiceStatus st = r.status();
  std::uint32_t pid = r.u32();
  if (!r.complete()) return std::unexpected(win(RPC_S_CALL_FAILED));
  // The final member is always 0 here.
  return ServiceStatusProcess{st.service_type,
                              st.current_state,
                              st.controls_accepted,
                              st.win32_exit_code,
                              st.service_specific_exit_code,
                              st.check_point,
                              st.wait_hint,
                              pid,
                              0};
}

std::expected<ServiceStatus, IoError> control_service(ScHandle service, std::uint32_t control) {
  if (!is(service, ScHandleObject::Kind::Service)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  auto answer = service->connection->call(Op::Control, wire::Writer().u32(service->remote).u32(control));
  if (!answer) return std::unexpected(answer.error());
  wire::Reader r(*answer);
  // The returned status is the one the manager reports after handling the control.
  ServiceStatus st = r.status();
  if (!r.complete()) return std::unexpected(win(RPC_S_CALL_FAILED));
  return st;
}

std::expected<void, IoError> start_service(ScHandle service, std::uint32_t argc, const char16_t* const* argv) {
  if (!is(service, ScHandleObject::Kind::Service)) return std::unexpected(win(ERROR_INVALID_HANDLE));
  // argv may be null only when argc is zero; a null entry also fails before anything is sent.
  if (argc > 0 && argv == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
  std::vector<std::u16string> args;
  for (std::uint32_t i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
    std::size_t n = 0;
    while (argv[i][n] != 0) ++n;
    args.emplace_back(argv[i], n);
  }
  // Each argument is copied up to its NUL and sent as one list after the service number.
  return no_result(service->connection->call(Op::Start, wire::Writer().u32(service->remote).texts(args)));
}

std::expected<void, IoError> close_service_handle(ScHandle handle) {
  if (handle == nullptr || !handle->connection) return std::unexpected(win(ERROR_INVALID_HANDLE));
  // The manager forgets the object when told, or at the latest when the
  // connection closes with the last handle on it.
  auto answer = handle->connection->call(Op::Close, wire::Writer().u32(handle->remote));
  // The handle is freed whatever the answer, so it must not be used again; freeing the last handle
  // on a connection releases the connection.
  delete handle;
  // RPC_S_CALL_FAILED means the connection is gone, after which the manager drops the object
  // anyway, so it counts as success; any other error is returned.
  if (!answer && answer.error().raw_os_error() != RPC_S_CALL_FAILED) return std::unexpected(answer.error());
  return {};
}

}  // namespace platform::scm
