// The calls of the manager's clients: handles, configuration, status,
// controls, start and the service object's security.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "handles.hpp"
#include "platform/random.hpp"
#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "state.hpp"

// The process environment, copied into each service's environment by start_service.
extern char** environ;

namespace platform::scm {

using namespace platform::scm::host;
namespace fs = std::filesystem;
namespace sec = platform::security;

namespace {

// The only manager rights a caller that is not elevated may request.
constexpr std::uint32_t kManagerRightsForEveryone =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// How long control_service waits for the service's answer; it is passed to poll in milliseconds.
constexpr std::chrono::milliseconds kControlTimeout{30000};

// Every caller that dereferences the result has already checked the pointer for null.
std::optional<std::u16string> text_of(const char16_t* s) {
  if (s == nullptr) return std::nullopt;
  return std::u16string(s, u16_length(s));
}

// Each entry is followed by one NUL and the final terminator is dropped: `a\0bc\0\0` becomes
// `a\0bc\0`. A null or empty list gives an empty string.
std::u16string multi_string(const char16_t* s) {
  // A double-NUL-terminated list, kept with its inner NULs.
  std::u16string out;
  if (s == nullptr) return out;
  while (*s != 0) {
    std::size_t n = u16_length(s);
    out.append(s, n);
    out.push_back(0);
    s += n + 1;
  }
  return out;
}

// Names must be 1 to 256 units long and contain neither kind of slash.
bool valid_service_name(std::u16string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return name.find_first_of(u"/\\") == std::u16string_view::npos;
}

// Every bit of `right` must be granted. A right of 0 checks only that this is a service handle.
std::expected<ScHandleObject*, IoError> service_handle(ScHandle h, std::uint32_t right) {
  if (h == nullptr || h->kind != ScHandleObject::Kind::Service) return std::unexpected(win(ERROR_INVALID_HANDLE));
  if ((h->granted & right) != right) return std::unexpected(win(ERROR_ACCESS_DENIED));
  return h;
}

// The record behind a service handle; a service that was deleted meanwhile
// is reported as marked for deletion.
std::expected<ServiceRecord*, IoError> record_of(Database& db, const ScHandleObject* h) {
  ServiceRecord* r = db.find_id(h->service_id);
  if (r == nullptr) return std::unexpected(win(ERROR_SERVICE_MARKED_FOR_DELETE));
  return r;
}

// Applies `change` to the handle's record under the manager's lock and saves
// the database; a service marked for deletion takes no more changes.
template <typename Change>
std::expected<void, IoError> change_record(const ScHandleObject* h, Change change) {
  // The lock is held from before the load until after the save, so no other writer saves in
  // between and no change is lost.
  auto lock = StateLock::acquire();
  if (!lock) return std::unexpected(lock.error());
  auto db = load_database();
  if (!db) return std::unexpected(db.error());
  auto r = record_of(*db, h);
  if (!r) return std::unexpected(r.error());
  if ((*r)->marked_for_delete) return std::unexpected(win(ERROR_SERVICE_MARKED_FOR_DELETE));
  // A failed change returns before anything is saved.
  if (auto changed = change(*db, **r); !changed) return changed;
  return save_database(*db);
}

// The handle's record as it is now; readers need no lock, as the database
// file is replaced whole.
std::expected<ServiceRecord, IoError> read_record(const ScHandleObject* h) {
  auto db = load_database();
  if (!db) return std::unexpected(db.error());
  auto r = record_of(*db, h);
  if (!r) return std::unexpected(r.error());
  return **r;
}

// Erases the record only when it is marked for deletion and its effective status is Stopped.
// `*changed` is set only when a record is erased.
void remove_if_deleted_and_stopped(Database& db, std::uint64_t id, bool* changed) {
  ServiceRecord* r = db.find_id(id);
  if (r == nullptr || !r->marked_for_delete) return;
  if (effective_status(*r, load_run_state(id), nullptr).current_state != SERVICE_STOPPED) return;
  std::erase_if(db.services, [&](const ServiceRecord& s) { return s.id == id; });
  *changed = true;
}

// Produces 16 random bytes as 32 lowercase hex digits. The fallback source is used only when the
// preferred one fails.
std::string random_token() {
  std::uint8_t bytes[16];
  if (!system_preferred_random(bytes)) (void)system_fallback_random(bytes);
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Each UTF-16 unit becomes four hex digits and each argument ends with a newline, so `Ab` becomes
// `00410062\n`. Creating the run folder here also makes room for output.log.
std::expected<void, IoError> write_start_arguments(std::uint64_t id, const std::vector<std::u16string>& args) {
  std::string out;
  for (const auto& a : args) {
    for (char16_t c : a) out += fmt::format("{:04x}", static_cast<unsigned>(c));
    out += '\n';
  }
  std::error_code ec;
  fs::create_directories(run_dir(id), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return write_file_atomic(run_dir(id) / "args", out);
}

// Retries after short reads and EINTR, and returns false on end of file or an error before `n`
// bytes have arrived.
bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Marks the service's last run as ended, keeping the given exit code.
void record_stopped(std::uint64_t id, std::uint32_t type, std::uint32_t exit_code) {
  auto lock = StateLock::acquire();
  RunState st = load_run_state(id).value_or(RunState{});
  st.status = ServiceStatus{type, SERVICE_STOPPED, 0, exit_code, 0, 0, 0};
  (void)save_run_state(id, st);
}

// `program` is the path given to execve, `env` holds `KEY=value` entries, and `output_path`
// receives the service's stdout and stderr.
struct SpawnPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string output_path;
};

// Starts the program in a session of its own (double fork, so that it is
// nobody's child and outlives its starter). It waits before exec until
// `go_fd` is written to. Returns the program's pid.
std::expected<pid_t, IoError> spawn_detached(const SpawnPlan& plan, int lock_fd, int* status_read, int* go_write) {
  // The pointer arrays are built before fork so the child allocates nothing. The pointers point
  // into `plan`, which outlives the exec.
  std::vector<char*> argv, envp;
  for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Both pipes are close-on-exec. The status pipe first carries the grandchild's pid from the
  // middle process, then an errno if execve fails. The go pipe holds the grandchild back.
  int status_pipe[2], go_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(IoError::last_errno());
  if (::pipe2(go_pipe, O_CLOEXEC) != 0) {
    auto e = IoError::last_errno();
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::unexpected(e);
  }
  // `mid` is the short-lived middle process.
  pid_t mid = ::fork();
  if (mid < 0) {
    auto e = IoError::last_errno();
    for (int fd : {status_pipe[0], status_pipe[1], go_pipe[0], go_pipe[1]}) ::close(fd);
    return std::unexpected(e);
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(lock_fd);
    ::close(status_pipe[0]);
    ::close(go_pipe[1]);
    ::setsid();
    // The middle process reports the grandchild's pid and exits at once, so the grandchild is not
    // the starter's child. If its fork failed, it exits 1 without writing, and the parent sees no
    // pid.
    pid_t gc = ::fork();
    if (gc != 0) {
      if (gc > 0) (void)!::write(status_pipe[1], &gc, sizeof gc);
      ::_exit(gc > 0 ? 0 : 1);
    }
    char go = 0;
    // Blocks until the parent writes one byte. If the write end is closed unwritten, read returns
    // 0 and the grandchild exits 127 without running the program.
    if (::read(go_pipe[0], &go, 1) != 1) ::_exit(127);
    (void)!::chdir("/");
    // Stdin reads from /dev/null.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    // Stdout and stderr go to the log file, created with mode 0600 and truncated. If it cannot be
    // opened, /dev/null is used instead.
    int out_fd = ::open(plan.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0) out_fd = ::open("/dev/null", O_WRONLY);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    // Resets every signal to its default action and unblocks all signals, so nothing of the
    // starter's signal setup carries over.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the starter's (its sockets, its files) reaches the service.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(plan.program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed; its errno is the one thing sent back.
    int err = errno;
    (void)!::write(status_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  ::close(go_pipe[0]);
  // Reads the pid before reaping the middle process, so no zombie is left.
  pid_t gc = -1;
  bool got = read_exact(status_pipe[0], &gc, sizeof gc);
  int wstatus = 0;
  while (::waitpid(mid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A missing pid, from a failed second fork or a short read, is reported as
  // ERROR_NOT_ENOUGH_MEMORY.
  if (!got || gc <= 0) {
    ::close(status_pipe[0]);
    ::close(go_pipe[1]);
    return std::unexpected(win(ERROR_NOT_ENOUGH_MEMORY));
  }
  *status_read = status_pipe[0];
  *go_write = go_pipe[1];
  // The caller owns the two descriptors returned through `status_read` and `go_write`.
  return gc;
}

}  // namespace

namespace host {

// A path too long for sun_path is reached through the parent folder as `/proc/self/fd/N/name`. The
// caller must close `*dir_fd` after connecting. Returns false when even that form does not fit.
bool unix_address(const fs::path& path, sockaddr_un* addr, socklen_t* len, int* dir_fd) {
  *dir_fd = -1;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof addr->sun_path) {
    *dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*dir_fd < 0) return false;
    p = fmt::format("/proc/self/fd/{}/{}", *dir_fd, path.filename().string());
    if (p.size() >= sizeof addr->sun_path) return false;
  }
  std::memcpy(addr->sun_path, p.c_str(), p.size() + 1);
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return true;
}

// Returns the access right that a control needs, or 0 for a control that is not known. Codes 128
// to 255 are user-defined controls.
std::uint32_t right_for_control(std::uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE: return SERVICE_PAUSE_CONTINUE;
    default: return (control >= 128 && control <= 255) ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

}  // namespace host

// The handle records `desired_access` as its granted rights; later calls check against that set.
std::expected<ScHandle, IoError> open_sc_manager(std::uint32_t desired_access) {
  if (!caller_elevated() && (desired_access & ~kManagerRightsForEveryone) != 0)
    return std::unexpected(win(ERROR_ACCESS_DENIED));
  return new ScHandleObject{ScHandleObject::Kind::Manager, desired_access, 0, {}};
}

std::expected<ScHandle, IoError> open_service(ScHandle manager, const char16_t* service_name,
                                              std::uint32_t desired_access) {
  if (manager == nullptr || manager->kind != ScHandleObject::Kind::Manager)
    return std::unexpected(win(ERROR_INVALID_HANDLE));
  if (service_name == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
  // Safe to dereference because `service_name` was checked for null on the line above.
  auto name = *text_of(service_name);
  if (!valid_service_name(name)) return std::unexpected(win(ERROR_INVALID_NAME));
  auto db = load_database();
  if (!db) return std::unexpected(db.error());
  ServiceRecord* r = db->find(name);
  if (r == nullptr) return std::unexpected(win(ERROR_SERVICE_DOES_NOT_EXIST));
  // If any requested bit falls outside the rights the descriptor grants, the whole open fails. The
  // handle keeps only what was asked for, not everything that was granted.
  std::uint32_t granted = granted_service_rights(r->security_descriptor, caller_elevated());
  if ((desired_access & ~granted) != 0) return std::unexpected(win(ERROR_ACCESS_DENIED));
  // The handle names the service by id. Once that record is gone, calls through the handle report
  // ERROR_SERVICE_MARKED_FOR_DELETE.
  return new ScHandleObject{ScHandleObject::Kind::Service, desired_access, r->id, r->name};
}

std::expected<ScHandle, IoError> create_service(ScHandle manager, const char16_t* service_name,
                                                const char16_t* display_name, std::uint32_t desired_access,
                                                std::uint32_t service_type, std::uint32_t start_type,
                                                std::uint32_t error_control, const char16_t* binary_path_name,
                                                const char16_t* load_order_group, const char16_t* dependencies,
                                                const char16_t* service_start_name, const char16_t* password) {
  (void)password;  // accounts are not logged on to on this host; nothing is stored
  if (manager == nullptr || manager->kind != ScHandleObject::Kind::Manager)
    return std::unexpected(win(ERROR_INVALID_HANDLE));
  // Only a manager handle opened with SC_MANAGER_CREATE_SERVICE may create services.
  if ((manager->granted & SC_MANAGER_CREATE_SERVICE) == 0) return std::unexpected(win(ERROR_ACCESS_DENIED));
  if (service_name == nullptr || binary_path_name == nullptr || *binary_path_name == 0)
    return std::unexpected(win(ERROR_INVALID_PARAMETER));
  auto name = *text_of(service_name);
  if (!valid_service_name(name)) return std::unexpected(win(ERROR_INVALID_NAME));
  // Only own-process and share-process types are accepted, start types up to SERVICE_DISABLED, and
  // error control values 0 to 3.
  if ((service_type != SERVICE_WIN32_OWN_PROCESS && service_type != SERVICE_WIN32_SHARE_PROCESS) ||
      start_type > SERVICE_DISABLED || error_control > 3)
    return std::unexpected(win(ERROR_INVALID_PARAMETER));
  // The lock covers the existence check, the duplicate check and the save, so two creates cannot
  // both claim the same name.
  auto lock = StateLock::acquire();
  if (!lock) return std::unexpected(lock.error());
  auto db = load_database();
  if (!db) return std::unexpected(db.error());
  // A name still held by a service marked for deletion gives a different error than a live one.
  if (ServiceRecord* existing = db->find(name))
    return std::unexpected(win(existing->marked_for_delete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS));
  // A null or empty display name falls back to the service name.
  std::u16string display = display_name != nullptr && *display_name != 0 ? *text_of(display_name) : name;
  // The new display name may not equal, ignoring case, any existing display name or service name.
  for (const auto& s : db->services)
    if (same_name(s.display_name, display) || same_name(s.name, display))
      return std::unexpected(win(ERROR_DUPLICATE_SERVICE_NAME));
  ServiceRecord r;
  // `next_id` is saved with the database, so each id is handed out once.
  r.id = db->next_id++;
  r.name = name;
  r.display_name = display;
  r.service_type = service_type;
  r.start_type = start_type;
  r.error_control = error_control;
  r.binary_path = *text_of(binary_path_name);
  r.load_order_group = text_of(load_order_group).value_or(u"");
  r.dependencies = multi_string(dependencies);
  // The account defaults to LocalSystem when no start name is given.
  r.account = service_start_name != nullptr ? *text_of(service_start_name) : u"LocalSystem";
  r.security_descriptor = default_service_security();
  db->services.push_back(r);
  if (auto saved = save_database(*db); !saved) return std::unexpected(saved.error());
  // A leftover run folder of an earlier service with this id cannot exist:
  // ids are never reused.
  return new ScHandleObject{ScHandleObject::Kind::Service, desired_access, r.id, r.name};
}

// SERVICE_NO_CHANGE for a number, or null for a text, leaves that field as it is. An empty display
// name also changes nothing, but an empty binary path is rejected.
std::expected<void, IoError> change_service_config(ScHandle service, std::uint32_t service_type,
                                                   std::uint32_t start_type, std::uint32_t error_control,
                                                   const char16_t* binary_path_name,
                                                   const char16_t* load_order_group, const char16_t* dependencies,
                                                   const char16_t* service_start_name, const char16_t* password,
                                                   const char16_t* display_name) {
  (void)password;
  auto h = service_handle(service, SERVICE_CHANGE_CONFIG);
  if (!h) return std::unexpected(h.error());
  if ((service_type != SERVICE_NO_CHANGE && service_type != SERVICE_WIN32_OWN_PROCESS &&
       service_type != SERVICE_WIN32_SHARE_PROCESS) ||
      (start_type != SERVICE_NO_CHANGE && start_type > SERVICE_DISABLED) ||
      (error_control != SERVICE_NO_CHANGE && error_control > 3) ||
      (binary_path_name != nullptr && *binary_path_name == 0))
    return std::unexpected(win(ERROR_INVALID_PARAMETER));
  // The arguments are checked before the lock is taken; the closure runs under change_record's
  // lock.
  return change_record(*h, [&](Database& db, ServiceRecord& r) -> std::expected<void, IoError> {
    if (display_name != nullptr && *display_name != 0) {
      auto display = *text_of(display_name);
      // Skips the service itself, so setting its display name to its own name in a different case
      // is allowed.
      for (const auto& other : db.services)
        if (other.id != r.id && (same_name(other.display_name, display) || same_name(other.name, display)))
          return std::unexpected(win(ERROR_DUPLICATE_SERVICE_NAME));
      r.display_name = display;
    }
    if (service_type != SERVICE_NO_CHANGE) r.service_type = service_type;
    if (start_type != SERVICE_NO_CHANGE) r.start_type = start_type;
    if (error_control != SERVICE_NO_CHANGE) r.error_control = error_control;
    if (binary_path_name != nullptr) r.binary_path = *text_of(binary_path_name);
    if (load_order_group != nullptr) r.load_order_group = *text_of(load_order_group);
    if (dependencies != nullptr) r.dependencies = multi_string(dependencies);
    if (service_start_name != nullptr) r.account = *text_of(service_start_name);
    return {};
  });
}

// Only SERVICE_CONFIG_DESCRIPTION is supported. A null description returns before the database is
// touched.
std::expected<void, IoError> change_service_config2(ScHandle service, std::uint32_t info_level, const void* info) {
  auto h = service_handle(service, SERVICE_CHANGE_CONFIG);
  if (!h) return std::unexpected(h.error());
  if (info_level != SERVICE_CONFIG_DESCRIPTION || info == nullptr)
    return std::unexpected(win(ERROR_INVALID_PARAMETER));
  const auto* d = static_cast<const ServiceDescription*>(info);
  if (d->description == nullptr) return {};  // no change
  return change_record(*h, [&](Database&, ServiceRecord& r) -> std::expected<void, IoError> {
    r.description = *text_of(d->description);
    return {};
  });
}

// Reads without the lock, through read_record.
std::expected<ServiceConfig, IoError> query_service_config(ScHandle service) {
  auto h = service_handle(service, SERVICE_QUERY_CONFIG);
  if (!h) return std::unexpected(h.error());
  auto r = read_record(*h);
  if (!r) return std::unexpected(r.error());
  return ServiceConfig{r->service_type, r->start_type,       r->error_control, r->binary_path,
                       r->load_order_group, r->dependencies, r->account,       r->display_name};
}

std::expected<std::u16string, IoError> query_service_description(ScHandle service) {
  auto h = service_handle(service, SERVICE_QUERY_CONFIG);
  if (!h) return std::unexpected(h.error());
  auto r = read_record(*h);
  if (!r) return std::unexpected(r.error());
  return r->description;
}

// A second delete of the same service fails in change_record with ERROR_SERVICE_MARKED_FOR_DELETE.
std::expected<void, IoError> delete_service(ScHandle service) {
  auto h = service_handle(service, DELETE);
  if (!h) return std::unexpected(h.error());
  return change_record(*h, [&](Database& db, ServiceRecord& r) -> std::expected<void, IoError> {
    r.marked_for_delete = true;
    bool changed = true;
    // It goes away once stopped: at once when it is.
    remove_if_deleted_and_stopped(db, (*h)->service_id, &changed);
    return {};
  });
}

// Only SC_STATUS_PROCESS_INFO is supported.
std::expected<ServiceStatusProcess, IoError> query_service_status_ex(ScHandle service, std::uint32_t info_level) {
  auto h = service_handle(service, SERVICE_QUERY_STATUS);
  if (!h) return std::unexpected(h.error());
  if (info_level != SC_STATUS_PROCESS_INFO) return std::unexpected(win(ERROR_INVALID_PARAMETER));
  auto db = load_database();
  if (!db) return std::unexpected(db.error());
  auto r = record_of(*db, *h);
  if (!r) return std::unexpected(r.error());
  std::uint32_t pid = 0;
  // effective_status also fills in `pid`.
  ServiceStatus st = effective_status(**r, load_run_state((*h)->service_id), &pid);
  if (st.current_state == SERVICE_STOPPED && (*r)->marked_for_delete) {
    // Best effort: a caller that may not change the state just sees it stopped.
    if (auto lock = StateLock::acquire()) {
      // Loads the database again under the lock, because the copy loaded above was read without it
      // and may be stale.
      if (auto fresh = load_database()) {
        bool changed = false;
        remove_if_deleted_and_stopped(*fresh, (*h)->service_id, &changed);
        if (changed) (void)save_database(*fresh);
      }
    }
  }
  return ServiceStatusProcess{st.service_type, st.current_state, st.controls_accepted, st.win32_exit_code,
                              st.service_specific_exit_code, st.check_point, st.wait_hint, pid, 0};
}

std::expected<ServiceStatus, IoError> control_service(ScHandle service, std::uint32_t control) {
  std::uint32_t right = right_for_control(control);
  // An unknown control still reports a bad handle first, and ERROR_INVALID_PARAMETER only for a
  // valid one.
  if (right == 0) {
    auto h = service_handle(service, 0);
    if (!h) return std::unexpected(h.error());
    return std::unexpected(win(ERROR_INVALID_PARAMETER));
  }
  auto h = service_handle(service, right);
  if (!h) return std::unexpected(h.error());
  auto db = load_database();
  if (!db) return std::unexpected(db.error());
  auto r = record_of(*db, *h);
  if (!r) return std::unexpected(r.error());
  auto run = load_run_state((*h)->service_id);
  ServiceStatus st = effective_status(**r, run, nullptr);
  // A stopped service cannot take a control, and a pending one cannot take any control yet.
  if (st.current_state == SERVICE_STOPPED) return std::unexpected(win(ERROR_SERVICE_NOT_ACTIVE));
  if (st.current_state == SERVICE_START_PENDING || st.current_state == SERVICE_STOP_PENDING)
    return std::unexpected(win(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
  // Only stop, pause, continue and paramchange are checked against `controls_accepted`.
  // Interrogate, the netbind controls and user-defined codes always reach the service.
  std::uint32_t needed_accept = 0;
  if (control == SERVICE_CONTROL_STOP) needed_accept = SERVICE_ACCEPT_STOP;
  if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE)
    needed_accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
  if (control == SERVICE_CONTROL_PARAMCHANGE) needed_accept = SERVICE_ACCEPT_PARAMCHANGE;
  if (needed_accept != 0 && (st.controls_accepted & needed_accept) == 0)
    return std::unexpected(win(ERROR_INVALID_SERVICE_CONTROL));

  // SOCK_SEQPACKET keeps message boundaries, so the request and the four-byte answer each arrive
  // whole or not at all.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_errno());
  sockaddr_un addr;
  socklen_t len = 0;
  int dir_fd = -1;
  // Any failure to build the address or to connect to the service's control.sock counts as the
  // service not running.
  bool addressed = unix_address(run_dir((*h)->service_id) / "control.sock", &addr, &len, &dir_fd);
  int rc = addressed ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) : -1;
  if (dir_fd >= 0) ::close(dir_fd);
  if (rc != 0) {
    ::close(fd);
    return std::unexpected(win(ERROR_SERVICE_NOT_ACTIVE));
  }
  ControlRequest req{control, 0};
  std::uint32_t answer = 0;
  // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE.
  bool ok = ::send(fd, &req, sizeof req, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    int n = 0;
    // After an interruption, poll restarts with the full timeout.
    do {
      n = ::poll(&p, 1, static_cast<int>(kControlTimeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      ::close(fd);
      return std::unexpected(win(ERROR_SERVICE_REQUEST_TIMEOUT));
    }
    // Anything other than exactly four bytes counts as the service gone.
    ok = n > 0 && ::recv(fd, &answer, sizeof answer, 0) == static_cast<ssize_t>(sizeof answer);
  }
  ::close(fd);
  if (!ok) return std::unexpected(win(ERROR_SERVICE_NOT_ACTIVE));
  // A non-zero answer is passed on as a Windows error code.
  if (answer != 0) return std::unexpected(win(static_cast<std::int32_t>(answer)));
  // Reads the status again, so reports made by the service while it handled the control are
  // included.
  return effective_status(**r, load_run_state((*h)->service_id), nullptr);
}

std::expected<void, IoError> start_service(ScHandle service, std::uint32_t argc, const char16_t* const* argv) {
  auto h = service_handle(service, SERVICE_START);
  if (!h) return std::unexpected(h.error());
  // `argv` may be null only when `argc` is 0, and no entry may be null.
  if (argc > 0 && argv == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
  std::vector<std::u16string> start_args;
  for (std::uint32_t i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
    start_args.push_back(*text_of(argv[i]));
  }
  std::uint64_t id = (*h)->service_id;

  // The lock is held across the checks, the spawn and saving the run state, so two starts cannot
  // both find the service stopped.
  auto lock = StateLock::acquire();
  if (!lock) return std::unexpected(lock.error());
  auto db = load_database();
  if (!db) return std::unexpected(db.error());
  auto r = record_of(*db, *h);
  if (!r) return std::unexpected(r.error());
  if ((*r)->marked_for_delete) return std::unexpected(win(ERROR_SERVICE_MARKED_FOR_DELETE));
  if ((*r)->start_type == SERVICE_DISABLED) return std::unexpected(win(ERROR_SERVICE_DISABLED));
  if (effective_status(**r, load_run_state(id), nullptr).current_state != SERVICE_STOPPED)
    return std::unexpected(win(ERROR_SERVICE_ALREADY_RUNNING));
  std::uint32_t type = (*r)->service_type;

  // The program is the first element and is also passed as argv[0]: `"/s/svc" -x` runs /s/svc with
  // the arguments `/s/svc` and `-x`.
  auto command = split_command_line((*r)->binary_path);
  SpawnPlan plan;
  for (const auto& a : command) {
    auto utf8 = from_utf16(a);
    // Any element that cannot be converted to UTF-8 fails the start.
    if (!utf8) return std::unexpected(win(ERROR_INVALID_NAME));
    plan.args.push_back(std::move(*utf8));
  }
  plan.program = plan.args.front();
  // An empty program, for example from a path that begins with a blank, is reported as
  // ERROR_FILE_NOT_FOUND.
  if (plan.program.empty()) return std::unexpected(win(ERROR_FILE_NOT_FOUND));
  // The token goes into both the run state and the service's environment. The wait below only
  // accepts a connection recorded with this token.
  std::string token = random_token();
  // The host has no system environment of its own: the service gets the
  // starter's, less the manager's own entries, plus what its dispatcher needs.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QUARRO_LAN_SCM_") || entry.starts_with("QUARRO_LAN_HOST_ROOT=")) continue;
    plan.env.emplace_back(entry);
  }
  // Made absolute because the service runs with `/` as its working folder.
  plan.env.push_back("QUARRO_LAN_HOST_ROOT=" + fs::absolute(host_root()).string());
  plan.env.push_back(fmt::format("QUARRO_LAN_SCM_SERVICE_ID={}", id));
  plan.env.push_back("QUARRO_LAN_SCM_TOKEN=" + token);
  plan.output_path = (run_dir(id) / "output.log").string();

  if (auto w = write_start_arguments(id, start_args); !w) return std::unexpected(w.error());
  int status_fd = -1, go_fd = -1;
  // The lock descriptor is closed in the child, so the service keeps no copy of it.
  auto pid = spawn_detached(plan, lock->fd(), &status_fd, &go_fd);
  if (!pid) return std::unexpected(pid.error());
  RunState st;
  st.pid = static_cast<std::uint32_t>(*pid);
  st.process_start_time = process_start_time(*pid).value_or(0);
  st.token = token;
  // The service starts out as start pending, with a wait hint of 2000.
  st.status = ServiceStatus{type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  // Closing the go pipe without writing makes the grandchild read 0 and exit 127.
  if (auto saved = save_run_state(id, st); !saved) {
    ::close(go_fd);  // the waiting child ends without exec
    ::close(status_fd);
    return std::unexpected(saved.error());
  }
  {
    // Moving the lock into this temporary releases it when the block ends, before the go byte is
    // sent.
    StateLock release(std::move(*lock));  // the dispatcher needs the lock to report back
  }

  char go = 1;
  (void)!::write(go_fd, &go, 1);
  ::close(go_fd);
  int exec_errno = 0;
  // A successful exec closes the close-on-exec status pipe, so end of file means it ran. Four
  // bytes mean execve failed and carry its errno.
  bool exec_failed = read_exact(status_fd, &exec_errno, sizeof exec_errno);
  ::close(status_fd);
  if (exec_failed) {
    // The run state records the Windows code, while the caller receives the errno.
    record_stopped(id, type, static_cast<std::uint32_t>(win32_from_errno(exec_errno)));
    return std::unexpected(IoError::from_errno(exec_errno));
  }

  // Checks every 10 ms until the dispatcher reports, the process ends, or start_timeout passes.
  auto deadline = std::chrono::steady_clock::now() + start_timeout();
  for (;;) {
    auto now_state = load_run_state(id);
    // The token check keeps a run state left by some other start from counting as this one.
    if (now_state && now_state->token == token && now_state->dispatcher_connected) return {};
    // The saved start time keeps a reused pid from being taken for the service.
    if (!process_alive(st.pid, st.process_start_time)) {
      record_stopped(id, type, static_cast<std::uint32_t>(ERROR_PROCESS_ABORTED));
      return std::unexpected(win(ERROR_PROCESS_ABORTED));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A program that is no service: end it, as it will never take a control.
      ::kill(*pid, SIGKILL);
      record_stopped(id, type, static_cast<std::uint32_t>(ERROR_SERVICE_REQUEST_TIMEOUT));
      return std::unexpected(win(ERROR_SERVICE_REQUEST_TIMEOUT));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Any handle that is not null is deleted, whatever its kind. It must not be used afterwards.
std::expected<void, IoError> close_service_handle(ScHandle handle) {
  if (handle == nullptr) return std::unexpected(win(ERROR_INVALID_HANDLE));
  delete handle;
  return {};
}

// Reading needs READ_CONTROL, and the SACL cannot be read. Without DACL_SECURITY_INFORMATION, the
// descriptor built from no list is returned instead.
std::expected<void, IoError> query_service_object_security(ScHandle service, std::uint32_t security_information,
                                                           void* buffer, std::uint32_t buffer_size,
                                                           std::uint32_t* bytes_needed) {
  auto h = service_handle(service, READ_CONTROL);
  if (!h) return std::unexpected(h.error());
  if (bytes_needed == nullptr || (security_information & sec::SACL_SECURITY_INFORMATION) != 0)
    return std::unexpected(win(ERROR_INVALID_PARAMETER));
  auto r = read_record(*h);
  if (!r) return std::unexpected(r.error());
  std::vector<std::uint8_t> sd = r->security_descriptor;
  if ((security_information & sec::DACL_SECURITY_INFORMATION) == 0) sd = sec::build_security_descriptor(nullptr);
  *bytes_needed = static_cast<std::uint32_t>(sd.size());
  if (buffer == nullptr || buffer_size < sd.size()) return std::unexpected(win(ERROR_INSUFFICIENT_BUFFER));
  std::memcpy(buffer, sd.data(), sd.size());
  return {};
}

}  // namespace platform::scm

namespace platform::security {

// Returns a Win32 code rather than an expected. Only the DACL of a service handle opened with
// WRITE_DAC can be set.
std::uint32_t set_security_info(void* handle, SeObjectType type, std::uint32_t security_information,
                                const void* owner, const void* group, const Acl* dacl, const Acl* sacl) {
  using namespace platform::scm;
  using namespace platform::scm::host;
  auto code = [](std::int32_t c) { return static_cast<std::uint32_t>(c); };
  if (type != SeObjectType::SE_SERVICE) return code(ERROR_INVALID_PARAMETER);
  if (security_information != DACL_SECURITY_INFORMATION || owner != nullptr || group != nullptr || sacl != nullptr)
    return code(ERROR_INVALID_PARAMETER);
  auto* h = static_cast<ScHandle>(handle);
  if (h == nullptr || h->kind != ScHandleObject::Kind::Service) return code(ERROR_INVALID_HANDLE);
  if ((h->granted & WRITE_DAC) == 0) return code(ERROR_ACCESS_DENIED);
  std::vector<std::uint8_t> sd;
  if (dacl == nullptr) {
    // A present but null list grants everyone every right, as on Windows.
    sd = build_security_descriptor(nullptr);
    // Sets SE_DACL_PRESENT in byte 2 of the descriptor without attaching any list.
    sd[2] |= SE_DACL_PRESENT;
  } else {
    const auto* p = reinterpret_cast<const std::uint8_t*>(dacl);
    // Copies `acl_size` bytes, starting at the list's header.
    std::vector<std::uint8_t> bytes(p, p + dacl->acl_size);
    sd = build_security_descriptor(&bytes);
    // A descriptor that is not valid is rejected before the lock is taken.
    if (!valid_security_descriptor(sd)) return code(ERROR_INVALID_PARAMETER);
  }
  auto lock = StateLock::acquire();
  // Failures map to their OS code, or to ERROR_GEN_FAILURE when they have none.
  if (!lock) return code(lock.error().raw_os_error().value_or(ERROR_GEN_FAILURE));
  auto db = load_database();
  if (!db) return code(db.error().raw_os_error().value_or(ERROR_GEN_FAILURE));
  ServiceRecord* r = db->find_id(h->service_id);
  // A record that is gone is reported as marked for deletion.
  if (r == nullptr) return code(ERROR_SERVICE_MARKED_FOR_DELETE);
  r->security_descriptor = std::move(sd);
  auto saved = save_database(*db);
  if (!saved) return code(saved.error().raw_os_error().value_or(ERROR_GEN_FAILURE));
  return code(ERROR_SUCCESS);
}

}  // namespace platform::security
