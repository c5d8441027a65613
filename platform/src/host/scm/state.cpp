/*
 * Stores the service manager's state on disk under a root directory. It keeps a services.db file
 * with one section per service, plus per-service run directories that hold the state of a running
 * process. StateLock keeps an exclusive flock on a lock file in the same directory for as long as
 * it lives, and files are replaced through an atomic write. Run state is checked against the
 * process table by PID and start time, and effective_status combines it with the service record.
 * The security functions build the default descriptor and work out what rights a non-elevated
 * caller gets from a descriptor's DACL.
 */
#include "state.hpp"
#include "../host_root.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/security.hpp"
#include "platform/service_control_host.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform::scm::host {

namespace fs = std::filesystem;
namespace sec = platform::security;

namespace {

// This is set only through testing::act_without_elevation; while it is true, caller_elevated
// reports false even for root.
std::atomic<bool> g_act_without_elevation{false};

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Reverses hex: an odd length, or any pair that is not two hex digits such as 0g, gives nullopt.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto r = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, out[i], 16);
    if (r.ec != std::errc{} || r.ptr != text.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

// UTF-16 code units as four hex digits each: lossless for any name,
// unpaired surrogates included.
std::string hex16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 4);
  // Each unit takes exactly four digits, so u"Ab" becomes 00410062.
  for (char16_t c : s) out += fmt::format("{:04x}", static_cast<unsigned>(c));
  return out;
}

std::optional<std::u16string> unhex16(std::string_view text) {
  // The length must be a multiple of four, and each group is parsed as one code unit; empty text
  // gives an empty name.
  if (text.size() % 4 != 0) return std::nullopt;
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + i + 4, v, 16);
    if (r.ec != std::errc{} || r.ptr != text.data() + i + 4) return std::nullopt;
    out.push_back(static_cast<char16_t>(v));
  }
  return out;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so 12x and an empty string both fail.
  return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

IoError corrupt() { return IoError::custom(ErrorKind::InvalidData, "service database is corrupt"); }

// Reads the file to the end in 8 KiB chunks and retries reads interrupted by a signal. The
// descriptor is closed on every path.
std::expected<std::string, IoError> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_errno());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = IoError::last_errno();
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, IoError> ensure_dirs() {
  std::error_code ec;
  // Creating the run directory also creates scm_dir itself.
  fs::create_directories(scm_dir() / "run", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

// Splits on newlines without keeping them. A final newline adds no empty view, but a blank line in
// the middle does: a, blank, b with a trailing newline gives three views.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// A non-empty environment variable overrides the fixed default root; an empty value counts as
// unset.
fs::path host_root() {
  const char* env = std::getenv("QUARRO_LAN_HOST_ROOT");
  if (env != nullptr && *env != '\0') return fs::path(env);
  return fs::path("/var/lib/quarro-lan-host");
}

std::chrono::milliseconds start_timeout() {
  const char* env = std::getenv("QUARRO_LAN_SCM_START_TIMEOUT_MS");
  long long ms = 0;
  // The value must be a whole positive number of milliseconds. Anything else, including 0 or a
  // negative number, gives 30 seconds.
  if (env != nullptr && parse_number(std::string_view(env), ms) && ms > 0) return std::chrono::milliseconds(ms);
  return std::chrono::milliseconds(30000);
}

namespace testing {
void act_without_elevation(bool on) { g_act_without_elevation.store(on); }
}  // namespace testing

// Elevation means an effective user id of 0.
bool caller_elevated() { return !g_act_without_elevation.load() && ::geteuid() == 0; }

fs::path scm_dir() { return host_root() / "scm"; }
fs::path run_dir(std::uint64_t id) { return scm_dir() / "run" / std::to_string(id); }

bool same_name(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII A-Z is folded, so Spooler and SPOOLER match while non-ASCII letters compare
    // exactly. Names of different length never match.
    auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Linear search using same_name; returns the first match or null.
ServiceRecord* Database::find(std::u16string_view name) {
  for (auto& s : services)
    if (same_name(s.name, name)) return &s;
  return nullptr;
}

ServiceRecord* Database::find_id(std::uint64_t id) {
  for (auto& s : services)
    if (s.id == id) return &s;
  return nullptr;
}

std::expected<StateLock, IoError> StateLock::acquire() {
  if (auto r = ensure_dirs(); !r) return std::unexpected(r.error());
  // The lock file is created with mode 0644 if it is absent.
  int fd = ::open((scm_dir() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::last_errno());
  // Blocks until the exclusive lock is held and retries after signal interruptions. The lock lasts
  // until the destructor closes the descriptor.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    auto e = IoError::last_errno();
    ::close(fd);
    return std::unexpected(e);
  }
  return StateLock(fd);
}

StateLock::~StateLock() {
  // Closing the descriptor releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> write_file_atomic(const fs::path& path, std::string_view contents) {
  // Status files are read by the processes of other users too.
  if (int err = platform::host::write_file_atomic(path, contents, 0644); err != 0)
    return std::unexpected(IoError::from_errno(err));
  return {};
}

std::expected<Database, IoError> load_database() {
  Database db;
  auto text = read_whole(scm_dir() / "services.db");
  if (!text) {
    // A read that fails with ERROR_FILE_NOT_FOUND yields an empty database; any other read failure
    // is returned.
    if (text.error().raw_os_error() == ERROR_FILE_NOT_FOUND) return db;
    return std::unexpected(text.error());
  }
  ServiceRecord* current = nullptr;
  for (auto line : lines_of(*text)) {
    if (line.empty()) continue;
    // Each [service] line starts a new record, which the following keys fill in.
    if (line == "[service]") {
      current = &db.services.emplace_back();
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(corrupt());
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "next_id") {
      // next_id may appear on any line, before or inside a section.
      if (!parse_number(value, db.next_id)) return std::unexpected(corrupt());
      continue;
    }
    // Any other key before the first [service] line makes the file corrupt.
    if (current == nullptr) return std::unexpected(corrupt());
    bool ok = true;
    auto str = [&](std::u16string& out) {
      auto v = unhex16(value);
      if (v)
        out = std::move(*v);
      else
        ok = false;
    };
    if (key == "id") ok = parse_number(value, current->id);
    else if (key == "name") str(current->name);
    else if (key == "display_name") str(current->display_name);
    else if (key == "type") ok = parse_number(value, current->service_type);
    else if (key == "start_type") ok = parse_number(value, current->start_type);
    else if (key == "error_control") ok = parse_number(value, current->error_control);
    else if (key == "binary_path") str(current->binary_path);
    else if (key == "load_order_group") str(current->load_order_group);
    else if (key == "dependencies") str(current->dependencies);
    else if (key == "account") str(current->account);
    else if (key == "description") str(current->description);
    else if (key == "security") {
      auto v = unhex(value);
      // A stored descriptor must pass validation, so a damaged one fails the whole load instead of
      // reaching the rights checks.
      if (v && sec::valid_security_descriptor(*v))
        current->security_descriptor = std::move(*v);
      else
        ok = false;
    } else if (key == "marked_for_delete") current->marked_for_delete = value == "1";
    // Unknown keys are skipped: a newer manager may add settings.
    if (!ok) return std::unexpected(corrupt());
  }
  return db;
}

std::expected<void, IoError> save_database(const Database& db) {
  if (auto r = ensure_dirs(); !r) return std::unexpected(r.error());
  // Strings are written with hex16, so names containing newlines or = cannot break the line
  // format. The whole file is rewritten in one atomic write.
  std::string out = fmt::format("next_id={}\n", db.next_id);
  for (const auto& s : db.services) {
    out += "[service]\n";
    out += fmt::format("id={}\n", s.id);
    out += fmt::format("name={}\n", hex16(s.name));
    out += fmt::format("display_name={}\n", hex16(s.display_name));
    out += fmt::format("type={}\nstart_type={}\nerror_control={}\n", s.service_type, s.start_type, s.error_control);
    out += fmt::format("binary_path={}\n", hex16(s.binary_path));
    out += fmt::format("load_order_group={}\n", hex16(s.load_order_group));
    out += fmt::format("dependencies={}\n", hex16(s.dependencies));
    out += fmt::format("account={}\n", hex16(s.account));
    out += fmt::format("description={}\n", hex16(s.description));
    out += fmt::format("security={}\n", hex(s.security_descriptor));
    out += fmt::format("marked_for_delete={}\n", s.marked_for_delete ? 1 : 0);
  }
  return write_file_atomic(scm_dir() / "services.db", out);
}

std::optional<RunState> load_run_state(std::uint64_t id) {
  // A missing or unreadable state file, or any bad number, yields nullopt, which effective_status
  // treats as stopped. Unlike the database, lines without = and unknown keys are skipped here.
  auto text = read_whole(run_dir(id) / "state");
  if (!text) return std::nullopt;
  RunState st;
  for (auto line : lines_of(*text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto v = line.substr(eq + 1);
    bool ok = true;
    if (key == "pid") ok = parse_number(v, st.pid);
    else if (key == "start_time") ok = parse_number(v, st.process_start_time);
    else if (key == "token") st.token = std::string(v);
    else if (key == "connected") st.dispatcher_connected = v == "1";
    else if (key == "type") ok = parse_number(v, st.status.service_type);
    else if (key == "state") ok = parse_number(v, st.status.current_state);
    else if (key == "accepted") ok = parse_number(v, st.status.controls_accepted);
    else if (key == "win32_exit") ok = parse_number(v, st.status.win32_exit_code);
    else if (key == "specific_exit") ok = parse_number(v, st.status.service_specific_exit_code);
    else if (key == "check_point") ok = parse_number(v, st.status.check_point);
    else if (key == "wait_hint") ok = parse_number(v, st.status.wait_hint);
    if (!ok) return std::nullopt;
  }
  return st;
}

std::expected<void, IoError> save_run_state(std::uint64_t id, const RunState& st) {
  std::error_code ec;
  // The run directory is created on demand.
  fs::create_directories(run_dir(id), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  std::string out = fmt::format(
      "pid={}\nstart_time={}\ntoken={}\nconnected={}\ntype={}\nstate={}\naccepted={}\nwin32_exit={}\n"
      "specific_exit={}\ncheck_point={}\nwait_hint={}\n",
      st.pid, st.process_start_time, st.token, st.dispatcher_connected ? 1 : 0, st.status.service_type,
      st.status.current_state, st.status.controls_accepted, st.status.win32_exit_code,
      st.status.service_specific_exit_code, st.status.check_point, st.status.wait_hint);
  return write_file_atomic(run_dir(id) / "state", out);
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  auto text = read_whole(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the ) and the space after it, so for the text 7 (a b) S 1 the fields start at S.
  std::istringstream in(text->substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  // fields[0] is the state (field 3); the start time is field 22.
  if (fields.size() < 20) return std::nullopt;
  // Zombie and dead processes count as gone.
  if (fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  std::uint64_t t = 0;
  // Field 22 sits at index 22 - 3 = 19.
  if (!parse_number(std::string_view(fields[19]), t)) return std::nullopt;
  return t;
}

bool process_alive(std::uint32_t pid, std::uint64_t start_time) {
  // PID 0 never counts as alive. Because the start time must match too, a reused PID does not pass
  // for the original process.
  if (pid == 0) return false;
  auto t = process_start_time(static_cast<pid_t>(pid));
  return t && *t == start_time;
}

ServiceStatus effective_status(const ServiceRecord& record, const std::optional<RunState>& run,
                               std::uint32_t* process_id) {
  ServiceStatus st;
  st.service_type = record.service_type;
  st.current_state = SERVICE_STOPPED;
  if (process_id != nullptr) *process_id = 0;
  // No run state means stopped, with no process id.
  if (!run) return st;
  // A reported Stopped is returned as reported, but with no accepted controls.
  if (run->status.current_state == SERVICE_STOPPED) {
    st = run->status;
    st.controls_accepted = 0;
    return st;
  }
  if (!process_alive(run->pid, run->process_start_time)) {
    // The process ended without reporting Stopped.
    st.win32_exit_code = static_cast<std::uint32_t>(ERROR_PROCESS_ABORTED);
    return st;
  }
  if (process_id != nullptr) *process_id = run->pid;
  return run->status;
}

std::vector<std::uint8_t> default_service_security() {
  using sec::WellKnownSidType;
  // Each entry is an allow entry, with no flags, for one well-known SID.
  auto entry = [](WellKnownSidType t, std::uint32_t mask) {
    return sec::AceEntry{sec::ACCESS_ALLOWED_ACE_TYPE, 0, mask, sec::well_known_sid(t)};
  };
  // D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)
  constexpr std::uint32_t kSystem = 0x201FD;
  constexpr std::uint32_t kAdmins = SERVICE_ALL_ACCESS;
  constexpr std::uint32_t kUsers = 0x2018D;
  // The resulting DACL is placed right after the descriptor header.
  auto acl = sec::build_acl({entry(WellKnownSidType::WinLocalSystemSid, kSystem),
                             entry(WellKnownSidType::WinBuiltinAdministratorsSid, kAdmins),
                             entry(WellKnownSidType::WinInteractiveSid, kUsers),
                             entry(WellKnownSidType::WinServiceSid, kUsers)});
  return sec::build_security_descriptor(&acl);
}

std::uint32_t interactive_rights(const std::vector<std::uint8_t>& descriptor) {
  bool present = false, defaulted = false;
  const sec::Acl* dacl = nullptr;
  // An invalid descriptor grants no rights.
  if (!sec::valid_security_descriptor(descriptor) ||
      !sec::get_security_descriptor_dacl(descriptor.data(), &present, &dacl, &defaulted))
    return 0;
  // No DACL at all grants everyone everything, as on Windows.
  if (!present || dacl == nullptr) return SERVICE_ALL_ACCESS;
  // These are the identities a non-elevated caller is matched against.
  const std::vector<std::vector<std::uint8_t>> mine{
      sec::well_known_sid(sec::WellKnownSidType::WinInteractiveSid),
      sec::well_known_sid(sec::WellKnownSidType::WinWorldSid),
      sec::well_known_sid(sec::WellKnownSidType::WinAuthenticatedUserSid)};
  // Entries are applied in order, and the first entry to mention a bit decides it. Deny 0x4
  // followed by allow 0x5 grants 0x1, while allow 0x4 followed by deny 0x4 keeps 0x4 granted.
  std::uint32_t granted = 0, denied = 0;
  for (const auto& ace : sec::acl_entries(dacl)) {
    if ((ace.flags & 0x08) != 0) continue;  // inherit-only
    bool match = false;
    for (const auto& sid : mine) match = match || sid == ace.sid;
    // Entries for other SIDs, and entry types other than allow and deny, change nothing.
    if (!match) continue;
    if (ace.type == sec::ACCESS_ALLOWED_ACE_TYPE) granted |= ace.mask & ~denied;
    else if (ace.type == sec::ACCESS_DENIED_ACE_TYPE) denied |= ace.mask & ~granted;
  }
  return granted;
}

std::uint32_t granted_service_rights(const std::vector<std::uint8_t>& descriptor, bool elevated) {
  // Elevated callers get full access whatever the descriptor says.
  if (elevated) return SERVICE_ALL_ACCESS;
  return interactive_rights(descriptor);
}

}  // namespace platform::scm::host
