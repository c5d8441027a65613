/*
 * Keeps the service database and each service's run state, and launches and controls service
 * processes. Every change is made on a copy of the database, which becomes current only once
 * commit has written services.db; all of it is guarded by mutex_. Each id has a Run with status,
 * pid and control channel. start launches the process and waits for its Hello; a watch thread per
 * process takes its reports and cleans up after it ends; send_control sends numbered controls. A
 * generation number lets threads of an older start see that they no longer own the Run.
 */
#include "services.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "launch.hpp"
#include "platform/io_error.hpp"
#include "platform/security.hpp"
#include "platform/service_control_host.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform::scm::manager {

namespace sec = platform::security;
namespace wire = host::wire;
using wire::Clock;

namespace {

constexpr const char* kDatabaseFile = "services.db";
constexpr const char* kProcessFile = "state";
constexpr const char* kOutputFile = "output.log";
// A larger database file is refused by read with EFBIG.
constexpr std::size_t kDatabaseLimit = 16 * 1024 * 1024;
// As long as Windows waits for a service to take a control.
constexpr std::chrono::seconds kControlLimit{30};
// shutdown waits this long twice: once after asking the services to stop, and once after killing
// what is left.
constexpr std::chrono::seconds kShutdownGrace{10};
// How long a service has to take a reply on its status channel.
constexpr std::chrono::seconds kReplyLimit{5};

bool valid_service_name(const std::u16string& name) {
  // Allowed names have 1 to 256 UTF-16 units and contain no slash, backslash or NUL.
  if (name.empty() || name.size() > 256) return false;
  return name.find_first_of(u"/\\") == std::u16string::npos && name.find(u'\0') == std::u16string::npos;
}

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
    // Any other control from 128 to 255 is user-defined. The rest map to 0, which control refuses;
    // for example, 300 gives 0 and 200 gives SERVICE_USER_DEFINED_CONTROL.
    default: return (control >= 128 && control <= 255) ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

std::uint32_t accept_needed(std::uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_PARAMCHANGE: return SERVICE_ACCEPT_PARAMCHANGE;
    // Controls with no accept bit, such as interrogate, user-defined and netbind controls, go to
    // the service whatever it reported accepting.
    default: return 0;
  }
}

// A display name clashes with another service's display name or with its key name; `except` skips
// the service being changed.
bool same_display_name_taken(const Database& db, std::uint64_t except, const std::u16string& display) {
  for (const auto& s : db.services)
    if (s.id != except && (host::same_name(s.display_name, display) || host::same_name(s.name, display))) return true;
  return false;
}

// Returns -1 on failure; watch then takes the channel's end as the process's end.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The negative pid reaches every process left in the group; the second kill covers the leader on
// its own.
void kill_group(pid_t pid) {
  // The service leads a session and process group of its own.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void log(const std::string& line) { std::fprintf(stderr, "quarro-lan-scm: %s\n", line.c_str()); }

std::string refusal(int err) {
  // ELOOP and EINVAL come from open_file's refusals of links and of non-regular files, so they are
  // named in plain words.
  if (err == ELOOP) return "it is a symbolic link";
  if (err == EINVAL) return "it is not a regular file";
  return platform::errno_message(err);
}

// Temporary files of writes that a manager's death cut short.
void remove_leftover_writes(const Dir& dir, const std::string& of) {
  // Best effort: a folder that cannot be listed is skipped, and removal failures are ignored.
  auto names = dir.entries();
  if (!names) return;
  for (const auto& n : *names)
    if (n.starts_with(of + ".tmp.")) (void)dir.remove(n);
}

}  // namespace

// The manager's end of a running service's control channel; controls take
// turns on it.
struct Services::Channel {
  // Holds the channel descriptor together with its turn lock and sequence counter, which
  // send_control uses.
  explicit Channel(host::Fd f) : fd(std::move(f)) {}
  host::Fd fd;
  // send_control holds this over a whole send and wait, so one control's reply is never read by
  // another.
  std::timed_mutex turn;
  // Each control takes the next number, and a reply is matched to its control by that number.
  std::uint32_t next_seq = 1;
};

std::expected<std::unique_ptr<Services>, std::string> Services::open(const Dir& root, Settings settings) {
  // folder refuses a folder owned by another user or writable by group or others.
  auto scm = root.folder("scm", 0755);
  if (!scm) return std::unexpected(scm.error());
  auto run = scm->folder("run", 0755);
  if (!run) return std::unexpected(run.error());
  auto text = scm->read(kDatabaseFile, kDatabaseLimit);
  if (!text)
    return std::unexpected(fmt::format("cannot read the service database {}: {}",
                                       (scm->path() / kDatabaseFile).string(), refusal(text.error())));
  Database db;
  // A missing database file means a fresh, empty database; a file that does not parse is an error.
  if (*text) {
    auto parsed = parse_database(**text);
    // Never started over from nothing: that would lose every service.
    if (!parsed)
      return std::unexpected(fmt::format("the service database {} is corrupt", (scm->path() / kDatabaseFile).string()));
    db = std::move(*parsed);
  }
  // The leftover temporaries are removed only after the database has been read, and services.db
  // itself is kept.
  remove_leftover_writes(*scm, kDatabaseFile);
  std::unique_ptr<Services> s(new Services(std::move(*scm), std::move(*run), std::move(db), std::move(settings)));
  // This runs before the Services object is returned, so no start made through it overlaps the
  // cleanup.
  s->end_leftover_processes();
  return s;
}

Services::Services(Dir scm, Dir run, Database db, Settings settings)
    : scm_(std::move(scm)), run_(std::move(run)), settings_(std::move(settings)), db_(std::move(db)) {
  // Gives every known service a Run, taking only the service type from its record.
  for (const auto& r : db_.services) runs_[r.id].status.service_type = r.service_type;
}

Services::~Services() = default;

void Services::end_leftover_processes() {
  auto names = run_.entries();
  if (!names) return;
  for (const auto& name : *names) {
    // Only folders named by a number, as start names them by service id, are looked at; other
    // entries are left alone.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto dir = run_.folder(name, 0700);
    if (!dir) {
      log(dir.error());
      continue;
    }
    remove_leftover_writes(*dir, kProcessFile);
    // At most 4096 bytes of the state record are read.
    auto text = dir->read(kProcessFile, 4096);
    if (!text) {
      log(fmt::format("ignoring {}: {}", (dir->path() / kProcessFile).string(), refusal(text.error())));
      continue;
    }
    if (!*text) continue;
    // That manager is gone, so nothing can control the process any more.
    if (auto p = parse_process_record(**text)) {
      auto pid = static_cast<pid_t>(p->pid);
      // The start time must match as well, so a pid reused by another process after the old one
      // ended is not killed.
      if (process_start_time(pid) == p->start_time) kill_group(pid);
    }
    (void)dir->remove(kProcessFile);
  }
}

Result<ServiceRecord*> Services::record(const Handle& h, std::uint32_t right) {
  if (h.kind != Handle::Kind::Service) return std::unexpected(ERROR_INVALID_HANDLE);
  // Every bit of `right` must be granted; for example, granted 0x5 passes a right of 0x4, but a
  // right of 0x2 gives ERROR_ACCESS_DENIED.
  if ((h.granted & right) != right) return std::unexpected(ERROR_ACCESS_DENIED);
  ServiceRecord* r = db_.find_id(h.service_id);
  // An open handle outlives its record once a deleted service is removed, and then gets
  // ERROR_SERVICE_MARKED_FOR_DELETE.
  if (r == nullptr) return std::unexpected(ERROR_SERVICE_MARKED_FOR_DELETE);
  return r;
}

Code Services::commit(Database next) {
  // The file is written first and db_ is replaced only on success, so a failed write leaves the
  // old database current.
  if (int err = scm_.write(kDatabaseFile, format_database(next), 0644); err != 0) {
    log(fmt::format("cannot write the service database: {}", platform::errno_message(err)));
    return win32_from_errno(err);
  }
  db_ = std::move(next);
  return ERROR_SUCCESS;
}

ServiceStatus Services::status_of(std::uint64_t id) {
  Run& run = runs_[id];
  ServiceStatus st = run.status;
  // While the service is stopped, the type follows the record, so a change_config made since the
  // last run shows at once.
  if (const ServiceRecord* r = db_.find_id(id); r != nullptr && st.current_state == SERVICE_STOPPED)
    st.service_type = r->service_type;
  // A stopped service accepts no controls, whatever it last reported.
  if (st.current_state == SERVICE_STOPPED) st.controls_accepted = 0;
  return st;
}

void Services::remove_if_deleted_and_stopped(std::uint64_t id) {
  const ServiceRecord* r = db_.find_id(id);
  if (r == nullptr || !r->marked_for_delete || runs_[id].status.current_state != SERVICE_STOPPED) return;
  Database next = db_;
  std::erase_if(next.services, [&](const ServiceRecord& s) { return s.id == id; });
  // The Run is kept while a process is still tracked (pid set); watch erases it after the process
  // has been reaped.
  if (commit(std::move(next)) == ERROR_SUCCESS && runs_[id].pid == 0) runs_.erase(id);
}

void Services::set_stopped(Run& run, std::uint32_t exit_code) {
  // Keeps the type, sets the stopped state with the given exit code and zeroes the rest. Clearing
  // connected makes later status reports be refused.
  run.status = ServiceStatus{run.status.service_type, SERVICE_STOPPED, 0, exit_code, 0, 0, 0};
  run.connected = false;
}

Result<Handle> Services::open_manager(const Caller& caller, std::uint32_t access) {
  // Every requested bit must be among the rights manager_rights gives this caller.
  if ((access & ~manager_rights(caller)) != 0) return std::unexpected(ERROR_ACCESS_DENIED);
  // Manager handles carry no service id.
  return Handle{Handle::Kind::Manager, access, 0};
}

Result<Handle> Services::open_service(const Caller& caller, const Handle& manager,
                                      const std::optional<std::u16string>& name, std::uint32_t access) {
  if (manager.kind != Handle::Kind::Manager) return std::unexpected(ERROR_INVALID_HANDLE);
  // An absent name is refused before it is checked for form.
  if (!name) return std::unexpected(ERROR_INVALID_PARAMETER);
  if (!valid_service_name(*name)) return std::unexpected(ERROR_INVALID_NAME);
  std::lock_guard lock(mutex_);
  const ServiceRecord* r = db_.find(*name);
  if (r == nullptr) return std::unexpected(ERROR_SERVICE_DOES_NOT_EXIST);
  // Every requested bit must be granted by the service's security descriptor to this caller.
  if ((access & ~granted_rights(r->security_descriptor, caller)) != 0) return std::unexpected(ERROR_ACCESS_DENIED);
  return Handle{Handle::Kind::Service, access, r->id};
}

Result<Handle> Services::create_service(const Handle& manager, const std::optional<std::u16string>& name,
                                        std::uint32_t access, const ServiceSettings& q) {
  if (manager.kind != Handle::Kind::Manager) return std::unexpected(ERROR_INVALID_HANDLE);
  // The right comes from the manager handle, as granted when the handle was opened.
  if ((manager.granted & SC_MANAGER_CREATE_SERVICE) == 0) return std::unexpected(ERROR_ACCESS_DENIED);
  // A name and a non-empty binary path are required.
  if (!name || !q.binary_path || q.binary_path->empty()) return std::unexpected(ERROR_INVALID_PARAMETER);
  if (!valid_service_name(*name)) return std::unexpected(ERROR_INVALID_NAME);
  // Only own-process and share-process types are allowed, with a start type up to disabled and an
  // error control from 0 to 3.
  if ((q.service_type != SERVICE_WIN32_OWN_PROCESS && q.service_type != SERVICE_WIN32_SHARE_PROCESS) ||
      q.start_type > SERVICE_DISABLED || q.error_control > 3)
    return std::unexpected(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mutex_);
  if (const ServiceRecord* existing = db_.find(*name))
    return std::unexpected(existing->marked_for_delete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  // An absent or empty display name defaults to the key name.
  std::u16string display = q.display_name && !q.display_name->empty() ? *q.display_name : *name;
  if (same_display_name_taken(db_, 0, display)) return std::unexpected(ERROR_DUPLICATE_SERVICE_NAME);
  Database next = db_;
  ServiceRecord r;
  r.id = next.next_id++;
  r.name = *name;
  r.display_name = display;
  r.service_type = q.service_type;
  r.start_type = q.start_type;
  r.error_control = q.error_control;
  r.binary_path = *q.binary_path;
  r.load_order_group = q.load_order_group.value_or(u"");
  r.dependencies = q.dependencies.value_or(u"");
  // Unset optional strings default to empty, and the account defaults to LocalSystem.
  r.account = q.account.value_or(u"LocalSystem");
  r.security_descriptor = default_service_security();
  next.services.push_back(r);
  if (Code c = commit(std::move(next)); c != ERROR_SUCCESS) return std::unexpected(c);
  // Ids are never reused, so no run of an earlier service has this one.
  runs_[r.id] = Run{};
  runs_[r.id].status.service_type = r.service_type;
  return Handle{Handle::Kind::Service, access, r.id};
}

Result<void> Services::change_config(const Handle& h, const ServiceSettings& q) {
  std::lock_guard lock(mutex_);
  auto r = record(h, SERVICE_CHANGE_CONFIG);
  if (!r) return std::unexpected(r.error());
  // SERVICE_NO_CHANGE leaves a number as it is. An absent string leaves its field, and a present
  // one replaces it, except that an empty binary path is refused and an empty display name is
  // treated as absent.
  if ((q.service_type != SERVICE_NO_CHANGE && q.service_type != SERVICE_WIN32_OWN_PROCESS &&
       q.service_type != SERVICE_WIN32_SHARE_PROCESS) ||
      (q.start_type != SERVICE_NO_CHANGE && q.start_type > SERVICE_DISABLED) ||
      (q.error_control != SERVICE_NO_CHANGE && q.error_control > 3) || (q.binary_path && q.binary_path->empty()))
    return std::unexpected(ERROR_INVALID_PARAMETER);
  // Checked after validation, so a malformed request on a deleted service still reads
  // ERROR_INVALID_PARAMETER.
  if ((*r)->marked_for_delete) return std::unexpected(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (q.display_name && !q.display_name->empty() && same_display_name_taken(db_, h.service_id, *q.display_name))
    return std::unexpected(ERROR_DUPLICATE_SERVICE_NAME);
  Database next = db_;
  // The record exists in the copy, because record() found it in db_ under the same lock.
  ServiceRecord& s = *next.find_id(h.service_id);
  if (q.display_name && !q.display_name->empty()) s.display_name = *q.display_name;
  if (q.service_type != SERVICE_NO_CHANGE) s.service_type = q.service_type;
  if (q.start_type != SERVICE_NO_CHANGE) s.start_type = q.start_type;
  if (q.error_control != SERVICE_NO_CHANGE) s.error_control = q.error_control;
  if (q.binary_path) s.binary_path = *q.binary_path;
  if (q.load_order_group) s.load_order_group = *q.load_order_group;
  if (q.dependencies) s.dependencies = *q.dependencies;
  if (q.account) s.account = *q.account;
  if (Code c = commit(std::move(next)); c != ERROR_SUCCESS) return std::unexpected(c);
  return {};
}

Result<void> Services::change_description(const Handle& h, const std::optional<std::u16string>& description) {
  std::lock_guard lock(mutex_);
  auto r = record(h, SERVICE_CHANGE_CONFIG);
  if (!r) return std::unexpected(r.error());
  // An absent description changes nothing and succeeds, even on a service marked for deletion.
  if (!description) return {};
  if ((*r)->marked_for_delete) return std::unexpected(ERROR_SERVICE_MARKED_FOR_DELETE);
  Database next = db_;
  next.find_id(h.service_id)->description = *description;
  if (Code c = commit(std::move(next)); c != ERROR_SUCCESS) return std::unexpected(c);
  return {};
}

Result<ServiceConfig> Services::query_config(const Handle& h) {
  std::lock_guard lock(mutex_);
  auto r = record(h, SERVICE_QUERY_CONFIG);
  if (!r) return std::unexpected(r.error());
  const ServiceRecord& s = **r;
  return ServiceConfig{s.service_type,     s.start_type,   s.error_control, s.binary_path,
                       s.load_order_group, s.dependencies, s.account,       s.display_name};
}

Result<std::u16string> Services::query_description(const Handle& h) {
  std::lock_guard lock(mutex_);
  auto r = record(h, SERVICE_QUERY_CONFIG);
  if (!r) return std::unexpected(r.error());
  return (*r)->description;
}

Result<void> Services::delete_service(const Handle& h) {
  std::lock_guard lock(mutex_);
  // Deleting needs the DELETE right on the handle.
  auto r = record(h, DELETE);
  if (!r) return std::unexpected(r.error());
  if ((*r)->marked_for_delete) return std::unexpected(ERROR_SERVICE_MARKED_FOR_DELETE);
  Database next = db_;
  next.find_id(h.service_id)->marked_for_delete = true;
  if (Code c = commit(std::move(next)); c != ERROR_SUCCESS) return std::unexpected(c);
  // It goes away once stopped: at once when it is.
  remove_if_deleted_and_stopped(h.service_id);
  return {};
}

Result<std::pair<ServiceStatus, std::uint32_t>> Services::query_status(const Handle& h, std::uint32_t info_level) {
  std::lock_guard lock(mutex_);
  auto r = record(h, SERVICE_QUERY_STATUS);
  if (!r) return std::unexpected(r.error());
  // Only the process-info level is answered.
  if (info_level != SC_STATUS_PROCESS_INFO) return std::unexpected(ERROR_INVALID_PARAMETER);
  ServiceStatus st = status_of(h.service_id);
  const Run& run = runs_[h.service_id];
  // The pid is reported only while the service is not stopped; a stopped service reads pid 0 even
  // while its process is still being reaped.
  auto pid = st.current_state == SERVICE_STOPPED ? 0u : static_cast<std::uint32_t>(run.pid);
  return std::pair{st, pid};
}

Result<ServiceStatus> Services::control(const Handle& h, std::uint32_t control) {
  std::uint32_t right = right_for_control(control);
  if (h.kind != Handle::Kind::Service) return std::unexpected(ERROR_INVALID_HANDLE);
  // Controls outside the known set and outside 128 to 255 are refused before any lookup.
  if (right == 0) return std::unexpected(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard lock(mutex_);
    // The handle is only checked here; the lock is released before sending, since an answer may
    // take up to kControlLimit.
    auto r = record(h, right);
    if (!r) return std::unexpected(r.error());
  }
  return send_control(h.service_id, control);
}

Result<ServiceStatus> Services::send_control(std::uint64_t id, std::uint32_t control) {
  std::shared_ptr<Channel> channel;
  std::uint64_t generation = 0;
  // Checks under mutex_ whether this control can go to the run now. Once a channel has been
  // captured, it also fails if that channel was replaced or the generation changed since.
  auto usable = [&]() -> Code {
    const Run& run = runs_[id];
    ServiceStatus st = status_of(id);
    // A run without a channel has no live process to take the control.
    if (st.current_state == SERVICE_STOPPED || !run.channel) return ERROR_SERVICE_NOT_ACTIVE;
    // Pending states take no controls, and a control's accept bit must be among those the service
    // last reported.
    if (st.current_state == SERVICE_START_PENDING || st.current_state == SERVICE_STOP_PENDING)
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    std::uint32_t needed = accept_needed(control);
    if (needed != 0 && (st.controls_accepted & needed) == 0) return ERROR_INVALID_SERVICE_CONTROL;
    if (channel && (run.channel != channel || run.generation != generation)) return ERROR_SERVICE_NOT_ACTIVE;
    return ERROR_SUCCESS;
  };
  {
    std::lock_guard lock(mutex_);
    if (Code c = usable(); c != ERROR_SUCCESS) return std::unexpected(c);
    channel = runs_[id].channel;
    generation = runs_[id].generation;
  }
  auto deadline = Clock::now() + kControlLimit;
  // Controls take turns; one that cannot have its turn in time is not sent
  // at all, so a failure never leaves a control behind that runs later.
  std::unique_lock turn(channel->turn, std::defer_lock);
  // After the wait for the turn, the state is checked again, since the service may have stopped or
  // restarted in the meantime.
  if (!turn.try_lock_until(deadline)) return std::unexpected(ERROR_SERVICE_REQUEST_TIMEOUT);
  {
    std::lock_guard lock(mutex_);
    if (Code c = usable(); c != ERROR_SUCCESS) return std::unexpected(c);
  }
  // Numbers are taken under the turn lock, so no two controls on one channel share a sequence
  // number.
  std::uint32_t seq = channel->next_seq++;
  wire::Writer w;
  // The record holds kind, sequence number, control and a zero word.
  w.u32(static_cast<std::uint32_t>(wire::Channel::Control)).u32(seq).u32(control).u32(0);
  // The send and the wait for the answer share one deadline, which was set before the wait for the
  // turn.
  if (int err = wire::send_record(channel->fd.get(), w.data(), deadline); err != 0)
    return std::unexpected(err == ETIMEDOUT ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_SERVICE_NOT_ACTIVE);
  for (;;) {
    auto answer = wire::recv_record(channel->fd.get(), deadline);
    if (!answer) {
      if (answer.error() == ETIMEDOUT) return std::unexpected(ERROR_SERVICE_REQUEST_TIMEOUT);
      // The process ended with the control in hand: a stop did what it asked.
      if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        std::lock_guard lock(mutex_);
        return status_of(id);
      }
      return std::unexpected(ERROR_SERVICE_NOT_ACTIVE);
    }
    wire::Reader r(*answer);
    auto kind = r.u32();
    auto answered = r.u32();
    auto code = r.u32();
    // An answer to an earlier control that timed out is dropped.
    if (kind != static_cast<std::uint32_t>(wire::Channel::ControlReply) || !r.complete() || answered != seq) continue;
    // A nonzero code from the service is passed back as the error. On 0 the status is read afresh,
    // since the service may have reported a new one while handling the control.
    if (code != 0) return std::unexpected(static_cast<Code>(code));
    std::lock_guard lock(mutex_);
    return status_of(id);
  }
}

Result<void> Services::start(const Handle& h, const std::vector<std::u16string>& args,
                             const files::FileIdentity& starter) {
  const std::uint64_t id = h.service_id;
  std::uint64_t generation = 0;
  LaunchPlan plan;
  {
    std::lock_guard lock(mutex_);
    auto r = record(h, SERVICE_START);
    if (!r) return std::unexpected(r.error());
    if ((*r)->marked_for_delete) return std::unexpected(ERROR_SERVICE_MARKED_FOR_DELETE);
    if ((*r)->start_type == SERVICE_DISABLED) return std::unexpected(ERROR_SERVICE_DISABLED);
    Run& run = runs_[id];
    // Any state but stopped, including the pending states, counts as already running.
    if (run.status.current_state != SERVICE_STOPPED) return std::unexpected(ERROR_SERVICE_ALREADY_RUNNING);
    // The name and the arguments go to the service in one record.
    std::size_t size = 64 + 2 * (*r)->name.size();
    for (const auto& a : args) size += 4 + 2 * a.size();
    if (size > wire::kMaxRecord) return std::unexpected(ERROR_INVALID_PARAMETER);
    auto planned = plan_launch((*r)->binary_path, settings_.environment);
    // An OS error from planning is passed on as its raw code; anything else reads
    // ERROR_INVALID_NAME.
    if (!planned) return std::unexpected(planned.error().raw_os_error().value_or(ERROR_INVALID_NAME));
    plan = std::move(*planned);
    // The starter's identity goes to the service through its environment.
    plan.env.push_back(fmt::format("{}={}", wire::kStarterVariable, files::format_file_identity(starter)));
    // A new generation marks this start, and threads of earlier starts stop matching it.
    generation = ++run.generation;
    // Start pending until the service says Hello, with 2000 in the last field.
    run.status = ServiceStatus{(*r)->service_type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
    run.connected = false;
    run.start_args = args;
  }
  // Used for each failure after the lock was released. The run is marked stopped with the code as
  // exit code only while no later start has taken it over.
  auto fail = [&](Code code) -> Result<void> {
    std::lock_guard lock(mutex_);
    Run& run = runs_[id];
    if (run.generation == generation) set_stopped(run, static_cast<std::uint32_t>(code));
    changed_.notify_all();
    return std::unexpected(code);
  };

  // The per-id folder is owner-only and is checked like the other folders.
  auto dir = run_.folder(std::to_string(id), 0700);
  if (!dir) {
    log(dir.error());
    return fail(ERROR_INVALID_DATA);
  }
  // Whatever had the name (a link, a FIFO) is replaced, never written through.
  auto output = dir->create_fresh(kOutputFile, O_WRONLY, 0600);
  if (!output) return fail(win32_from_errno(output.error()));
  auto launched = launch(plan, output->get());
  if (!launched) return fail(launched.error().raw_os_error().value_or(ERROR_GEN_FAILURE));
  const pid_t pid = launched->pid;
  {
    std::lock_guard lock(mutex_);
    Run& run = runs_[id];
    run.pid = pid;
    run.channel = std::make_shared<Channel>(std::move(launched->control));
    // Counts the running watch threads; watch gives its count back when it ends.
    ++watchers_;
  }
  // Recording the pid with its start time lets end_leftover_processes tell this process from one
  // that reused the pid. Without a start time, no state file is written.
  if (auto t = process_start_time(pid))
    (void)dir->write(kProcessFile, format_process_record({static_cast<std::uint32_t>(pid), *t}), 0600);
  // The watcher starts only after the pid and channel are in place, so the Hello it handles finds
  // them.
  std::thread([this, id, generation, pid, status = std::move(launched->status)]() mutable {
    watch(id, generation, pid, std::move(status));
  }).detach();

  std::unique_lock lock(mutex_);
  // Waits until the service says Hello or stops, or until a later start takes over the generation.
  auto deadline = Clock::now() + settings_.start_timeout;
  auto settled = [&] {
    const Run& run = runs_[id];
    return run.generation != generation || run.connected || run.status.current_state == SERVICE_STOPPED;
  };
  // settled is tested under mutex_; watch and fail notify changed_ whenever they change the run.
  if (!changed_.wait_until(lock, deadline, settled)) {
    // A program that is no service: end it, as it will never take a control.
    kill_group(pid);
    // The run is marked stopped here; the watcher later sees the process end and finishes the
    // cleanup.
    set_stopped(runs_[id], static_cast<std::uint32_t>(ERROR_SERVICE_REQUEST_TIMEOUT));
    changed_.notify_all();
    return std::unexpected(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  const Run& run = runs_[id];
  // Stopping before Hello, or being taken over by a later start, is reported as
  // ERROR_PROCESS_ABORTED.
  if (run.generation == generation && run.connected) return {};
  return std::unexpected(ERROR_PROCESS_ABORTED);
}

void Services::watch(std::uint64_t id, std::uint64_t generation, pid_t pid, host::Fd status) {
  // A pidfd becomes readable when the process ends.
  host::Fd exited(pidfd_open(pid));
  auto mine = [&]() -> Run* {
    Run& run = runs_[id];
    // Only the run of this thread's generation is touched, so a newer start is left alone.
    return run.generation == generation ? &run : nullptr;
  };
  auto handle = [&](const std::string& record) {
    wire::Reader r(record);
    auto kind = static_cast<wire::Channel>(r.u32());
    wire::Writer reply;
    if (kind == wire::Channel::Hello) {
      auto from = r.u32();
      std::lock_guard lock(mutex_);
      Run* run = mine();
      const ServiceRecord* rec = db_.find_id(id);
      reply.u32(static_cast<std::uint32_t>(wire::Channel::HelloReply));
      // Only the process itself, once, while its start waits for it.
      if (run == nullptr || rec == nullptr || !r.complete() || from != static_cast<std::uint32_t>(pid) ||
          run->connected || run->status.current_state != SERVICE_START_PENDING) {
        reply.u32(static_cast<std::uint32_t>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
      } else {
        run->connected = true;
        // The Hello reply carries the service name and the arguments that start saved.
        reply.u32(0).text(rec->name).texts(run->start_args);
        changed_.notify_all();
      }
    } else if (kind == wire::Channel::Status) {
      ServiceStatus st = r.status();
      reply.u32(static_cast<std::uint32_t>(wire::Channel::StatusReply));
      std::lock_guard lock(mutex_);
      Run* run = mine();
      // A report with a state outside stopped to paused, or with extra bytes, is refused before
      // any run is looked at.
      if (!r.complete() || st.current_state < SERVICE_STOPPED || st.current_state > SERVICE_PAUSED) {
        reply.u32(static_cast<std::uint32_t>(ERROR_INVALID_DATA));
      } else if (run == nullptr || !run->connected) {
        // Reports sent before Hello, or after a stopped report, are refused.
        reply.u32(static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
      } else {
        run->status = st;
        // A stopped report disconnects the run, and a service marked for deletion is removed now.
        if (st.current_state == SERVICE_STOPPED) {
          run->connected = false;
          remove_if_deleted_and_stopped(id);
        }
        reply.u32(0);
        changed_.notify_all();
      }
    } else {
      // Other record kinds get no reply.
      return;
    }
    (void)wire::send_record(status.get(), reply.data(), Clock::now() + kReplyLimit);
  };

  bool open = true;
  for (;;) {
    // Once the channel is closed its slot is -1, which poll ignores, so only the pidfd is watched.
    pollfd fds[2] = {{open ? status.get() : -1, POLLIN, 0}, {exited.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      // A deadline of now reads only what is already waiting: ETIMEDOUT means nothing was there,
      // and any other error closes the channel.
      auto record = wire::recv_record(status.get(), Clock::now());
      if (record)
        handle(*record);
      else if (record.error() != ETIMEDOUT)
        open = false;
    }
    if (!exited && !open) break;  // no pidfd: the channel's end stands for the process's
    if (exited && fds[1].revents != 0) {
      // Reports it made before it ended still count.
      while (open) {
        auto record = wire::recv_record(status.get(), Clock::now());
        if (!record) break;
        handle(*record);
      }
      break;
    }
  }
  // Reaps the process so that it does not stay a zombie, retrying when a signal interrupts the
  // wait.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }

  std::lock_guard lock(mutex_);
  --watchers_;
  if (Run* run = mine()) {
    // A process that ended without reporting stopped is recorded as aborted.
    if (run->status.current_state != SERVICE_STOPPED)
      set_stopped(*run, static_cast<std::uint32_t>(ERROR_PROCESS_ABORTED));
    run->connected = false;
    run->pid = 0;
    run->channel.reset();
    // The state file goes once the process is reaped, so a later manager does not act on it.
    if (auto dir = run_.folder(std::to_string(id), 0700)) (void)dir->remove(kProcessFile);
    remove_if_deleted_and_stopped(id);
  }
  // The Run of a removed service is dropped unless a newer process still uses it.
  if (db_.find_id(id) == nullptr && runs_[id].pid == 0) runs_.erase(id);
  changed_.notify_all();
}

Result<std::vector<std::uint8_t>> Services::query_security(const Handle& h, std::uint32_t security_information) {
  std::lock_guard lock(mutex_);
  auto r = record(h, READ_CONTROL);
  if (!r) return std::unexpected(r.error());
  // SACL requests are refused. Without the DACL bit, the reply is what build_security_descriptor
  // makes from a null list, not the stored descriptor.
  if ((security_information & sec::SACL_SECURITY_INFORMATION) != 0) return std::unexpected(ERROR_INVALID_PARAMETER);
  if ((security_information & sec::DACL_SECURITY_INFORMATION) == 0) return sec::build_security_descriptor(nullptr);
  return (*r)->security_descriptor;
}

Result<void> Services::set_security(const Handle& h, bool has_dacl, const std::vector<std::uint8_t>& dacl) {
  // The descriptor is built before mutex_ is taken.
  std::vector<std::uint8_t> sd;
  if (!has_dacl) {
    // A present but null list grants everyone every right, as on Windows.
    sd = sec::build_security_descriptor(nullptr);
    // Byte 2 is the low byte of the descriptor's control field, where the DACL-present flag is
    // set.
    sd[2] |= sec::SE_DACL_PRESENT;
  } else {
    sd = sec::build_security_descriptor(&dacl);
  }
  std::lock_guard lock(mutex_);
  auto r = record(h, WRITE_DAC);
  if (!r) return std::unexpected(r.error());
  // Only a given list is validated; the null-list descriptor built above is used as it is.
  if (has_dacl && !sec::valid_security_descriptor(sd)) return std::unexpected(ERROR_INVALID_PARAMETER);
  Database next = db_;
  next.find_id(h.service_id)->security_descriptor = std::move(sd);
  if (Code c = commit(std::move(next)); c != ERROR_SUCCESS) return std::unexpected(c);
  return {};
}

void Services::shutdown() {
  std::vector<std::uint64_t> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, run] : runs_)
      if (run.pid != 0) running.push_back(id);
  }
  // Each stop is sent without mutex_ held, as send_control takes it itself. The results are
  // ignored, and the wait below decides what happens next.
  for (auto id : running) (void)send_control(id, SERVICE_CONTROL_STOP);
  std::unique_lock lock(mutex_);
  auto none_left = [&] {
    for (const auto& [id, run] : runs_)
      if (run.pid != 0) return false;
    return true;
  };
  // Watchers clear the pid and notify changed_ as each process ends.
  if (changed_.wait_for(lock, kShutdownGrace, none_left)) return;
  for (const auto& [id, run] : runs_)
    if (run.pid != 0) kill_group(run.pid);
  changed_.wait_for(lock, kShutdownGrace, none_left);
}

}  // namespace platform::scm::manager
