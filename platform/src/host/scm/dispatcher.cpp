// The calls of the service process: the control dispatcher, the control
// handler's registration and the status reports. The manager that started
// the process handed it two private channels (control and status); nothing
// else can reach the dispatcher.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "handles.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform::scm {

struct StatusHandleObject {
  int unused = 0;
};

namespace {

using namespace platform::scm::host;
using wire::Channel;

// A manager that does not acknowledge a report within this is gone or stuck.
constexpr std::chrono::seconds kReportLimit{30};

struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  std::u16string service_name;
  std::optional<files::FileIdentity> starter;
  HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  StatusHandleObject status_handle;
  int wake_write = -1;
  // Reports take turns on the status channel.
  std::mutex report_mutex;
  int status_fd = -1;
  // Storage of the service main's argument vector for the life of the process.
  std::vector<std::u16string> args;
  std::vector<char16_t*> argv;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // lives until the process ends
  return *d;
}

// The channel descriptor named by `variable`, when it is one.
int channel_fd(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return -1;
  std::string_view view(text);
  int fd = -1;
  auto r = std::from_chars(view.data(), view.data() + view.size(), fd);
  if (r.ec != std::errc{} || r.ptr != view.data() + view.size() || fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  // Not passed on to the programs the service starts.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

std::uint32_t handle_control(std::uint32_t control, std::uint32_t event_type) {
  HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(dispatcher().mutex);
    handler = dispatcher().handler;
    context = dispatcher().context;
  }
  if (handler == nullptr) return static_cast<std::uint32_t>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  return handler(control, event_type, nullptr, context);
}

}  // namespace

std::expected<void, IoError> start_service_ctrl_dispatcher(const ServiceTableEntry* table) {
  if (table == nullptr || table[0].service_name == nullptr || table[0].service_proc == nullptr)
    return std::unexpected(win(ERROR_INVALID_PARAMETER));
  Dispatcher& d = dispatcher();
  {
    std::lock_guard guard(d.mutex);
    if (d.active) return std::unexpected(win(ERROR_SERVICE_ALREADY_RUNNING));
  }
  base::UniqueFd control_channel(channel_fd(wire::kControlFdVariable));
  base::UniqueFd status_channel(channel_fd(wire::kStatusFdVariable));
  const int control_fd = control_channel.get();
  const int status_fd = status_channel.get();
  if (!control_channel || !status_channel) return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  ::unsetenv(wire::kControlFdVariable);
  ::unsetenv(wire::kStatusFdVariable);
  std::optional<files::FileIdentity> starter;
  if (const char* text = std::getenv(wire::kStarterVariable)) starter = files::parse_file_identity(text);
  ::unsetenv(wire::kStarterVariable);

  // Tell the manager this process is the service; it answers with the name
  // and the start arguments.
  auto deadline = wire::Clock::now() + kReportLimit;
  wire::Writer hello;
  hello.u32(static_cast<std::uint32_t>(Channel::Hello)).u32(static_cast<std::uint32_t>(::getpid()));
  if (wire::send_record(status_fd, hello.data(), deadline) != 0)
    return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  auto reply = wire::recv_record(status_fd, deadline);
  if (!reply) return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  wire::Reader r(*reply);
  auto kind = r.u32();
  auto code = r.u32();
  if (kind != static_cast<std::uint32_t>(Channel::HelloReply) || code != 0)
    return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  auto name = r.text();
  auto args = r.texts();
  if (!r.complete()) return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));

  // The status channel and the wake-up pipe live as long as the process: a
  // late status report must find both ends open.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(IoError::last_errno());
  (void)status_channel.release();
  {
    std::lock_guard guard(d.mutex);
    d.active = true;
    d.starter = std::move(starter);
    d.service_name = name;
    d.wake_write = wake[1];
    d.status_fd = status_fd;
    d.args.clear();
    d.args.push_back(name);
    for (auto& a : args) d.args.push_back(std::move(a));
    d.argv.clear();
    for (auto& a : d.args) d.argv.push_back(a.data());
    d.argv.push_back(nullptr);
  }
  ServiceMainFunction main_fn = table[0].service_proc;
  // The service main runs on a thread of its own; this thread serves the
  // controls, as the dispatcher does on Windows.
  std::thread([main_fn, &d] { main_fn(static_cast<std::uint32_t>(d.args.size()), d.argv.data()); }).detach();

  bool manager_gone = false;
  for (;;) {
    pollfd fds[2] = {{wake[0], POLLIN, 0}, {manager_gone ? -1 : control_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[0].revents & POLLIN) != 0) break;
    if (fds[1].revents == 0) continue;
    auto request = wire::recv_record(control_fd, wire::Clock::now());
    if (!request) {
      if (request.error() == ETIMEDOUT) continue;
      // The manager is gone: as at a system shutdown, the service is asked
      // to stop, and the dispatcher returns once it reports Stopped.
      manager_gone = true;
      (void)handle_control(SERVICE_CONTROL_SHUTDOWN, 0);
      continue;
    }
    wire::Reader q(*request);
    auto what = q.u32();
    auto seq = q.u32();
    auto control = q.u32();
    auto event_type = q.u32();
    if (what != static_cast<std::uint32_t>(Channel::Control) || !q.complete()) continue;
    std::uint32_t answer = handle_control(control, event_type);
    wire::Writer out;
    out.u32(static_cast<std::uint32_t>(Channel::ControlReply)).u32(seq).u32(answer);
    (void)wire::send_record(control_fd, out.data(), wire::Clock::now() + kReportLimit);
  }
  return {};
}

std::optional<files::FileIdentity> service_starter() {
  Dispatcher& d = dispatcher();
  std::lock_guard guard(d.mutex);
  if (!d.active) return std::nullopt;
  return d.starter;
}

std::expected<ServiceStatusHandle, IoError> register_service_ctrl_handler_ex(const char16_t* service_name,
                                                                             HandlerFunctionEx handler, void* context) {
  if (service_name == nullptr || handler == nullptr) return std::unexpected(win(ERROR_INVALID_PARAMETER));
  Dispatcher& d = dispatcher();
  std::lock_guard guard(d.mutex);
  std::u16string_view name(service_name, u16_length(service_name));
  if (!d.active || !same_name(name, d.service_name)) return std::unexpected(win(ERROR_SERVICE_NOT_IN_EXE));
  d.handler = handler;
  d.context = context;
  return &d.status_handle;
}

std::expected<void, IoError> set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = dispatcher();
  int wake_write = -1;
  int status_fd = -1;
  {
    std::lock_guard guard(d.mutex);
    if (!d.active || handle != &d.status_handle) return std::unexpected(win(ERROR_INVALID_HANDLE));
    wake_write = d.wake_write;
    status_fd = d.status_fd;
  }
  if (status.current_state < SERVICE_STOPPED || status.current_state > SERVICE_PAUSED)
    return std::unexpected(win(ERROR_INVALID_DATA));
  std::expected<void, IoError> result;
  {
    std::lock_guard turn(d.report_mutex);
    auto deadline = wire::Clock::now() + kReportLimit;
    wire::Writer w;
    w.u32(static_cast<std::uint32_t>(Channel::Status)).status(status);
    auto reply = wire::send_record(status_fd, w.data(), deadline) == 0
                     ? wire::recv_record(status_fd, deadline)
                     : std::expected<std::string, int>(std::unexpected(EPIPE));
    wire::Reader r(reply ? std::string_view(*reply) : std::string_view());
    auto kind = r.u32();
    auto code = r.u32();
    if (!reply || kind != static_cast<std::uint32_t>(Channel::StatusReply) || !r.complete())
      result = std::unexpected(win(ERROR_INVALID_HANDLE));
    else if (code != 0)
      result = std::unexpected(win(static_cast<std::int32_t>(code)));
  }
  // The dispatcher returns after Stopped even when the manager is gone.
  if (status.current_state == SERVICE_STOPPED) {
    char c = 1;
    (void)!::write(wake_write, &c, 1);
  }
  return result;
}

}  // namespace platform::scm
