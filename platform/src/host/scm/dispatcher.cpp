// The calls of the service process: the control dispatcher, the control
// handler's registration and the status reports.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "handles.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "state.hpp"

namespace platform::scm {

struct StatusHandleObject {
  std::uint64_t service_id = 0;
};

namespace {

using namespace platform::scm::host;
namespace fs = std::filesystem;

constexpr std::int32_t ERROR_SERVICE_NOT_IN_EXE = 1083;

struct Dispatcher {
  std::mutex mutex;
  bool active = false;
  std::uint64_t service_id = 0;
  std::u16string service_name;
  HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  StatusHandleObject status_handle;
  int wake_read = -1;
  int wake_write = -1;
  // Storage of the service main's argument vector for the life of the process.
  std::vector<std::u16string> args;
  std::vector<char16_t*> argv;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // lives until the process ends
  return *d;
}

std::vector<std::u16string> read_start_arguments(std::uint64_t id) {
  std::vector<std::u16string> out;
  std::ifstream in(run_dir(id) / "args");
  std::string line;
  while (std::getline(in, line)) {
    std::u16string arg;
    for (std::size_t i = 0; i + 4 <= line.size(); i += 4) {
      unsigned v = 0;
      std::from_chars(line.data() + i, line.data() + i + 4, v, 16);
      arg.push_back(static_cast<char16_t>(v));
    }
    out.push_back(std::move(arg));
  }
  return out;
}

std::uint32_t serve_one(int conn, const ServiceRecord& record) {
  ControlRequest req{};
  ssize_t n = ::recv(conn, &req, sizeof req, 0);
  if (n != static_cast<ssize_t>(sizeof req)) return static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER);
  // The socket is open to every local user: the rights are checked here
  // against the caller's identity, not trusted from its side.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return static_cast<std::uint32_t>(ERROR_ACCESS_DENIED);
  std::uint32_t right = right_for_control(req.control);
  if (right == 0) return static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER);
  if (cred.uid != 0) {
    auto db = load_database();
    const std::vector<std::uint8_t>& sd = record.security_descriptor;
    std::uint32_t granted = 0;
    if (db) {
      if (ServiceRecord* fresh = db->find_id(record.id)) granted = interactive_rights(fresh->security_descriptor);
    } else {
      granted = interactive_rights(sd);
    }
    if ((granted & right) != right) return static_cast<std::uint32_t>(ERROR_ACCESS_DENIED);
  }
  HandlerFunctionEx handler = nullptr;
  void* context = nullptr;
  {
    std::lock_guard lock(dispatcher().mutex);
    handler = dispatcher().handler;
    context = dispatcher().context;
  }
  if (handler == nullptr) return static_cast<std::uint32_t>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  return handler(req.control, req.event_type, nullptr, context);
}

}  // namespace

std::expected<void, IoError> start_service_ctrl_dispatcher(const ServiceTableEntry* table) {
  if (table == nullptr || table[0].service_name == nullptr || table[0].service_proc == nullptr)
    return std::unexpected(win(ERROR_INVALID_PARAMETER));
  const char* id_text = std::getenv("QUARRO_LAN_SCM_SERVICE_ID");
  const char* token = std::getenv("QUARRO_LAN_SCM_TOKEN");
  if (id_text == nullptr || token == nullptr) return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  std::uint64_t id = 0;
  std::string_view id_view(id_text);
  if (std::from_chars(id_view.data(), id_view.data() + id_view.size(), id).ec != std::errc{})
    return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));

  Dispatcher& d = dispatcher();
  {
    std::lock_guard guard(d.mutex);
    if (d.active) return std::unexpected(win(ERROR_SERVICE_ALREADY_RUNNING));
  }
  ServiceRecord record;
  int listen_fd = -1;
  {
    auto lock = StateLock::acquire();
    if (!lock) return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    auto run = load_run_state(id);
    // Only the very process the manager started is the service; its
    // children inherit the environment but not the role.
    if (!run || run->token != token || run->pid != static_cast<std::uint32_t>(::getpid()) ||
        run->dispatcher_connected || run->status.current_state != SERVICE_START_PENDING)
      return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    auto db = load_database();
    if (!db || db->find_id(id) == nullptr) return std::unexpected(win(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    record = *db->find_id(id);

    fs::path sock_path = run_dir(id) / "control.sock";
    ::unlink(sock_path.c_str());
    listen_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return std::unexpected(IoError::last_errno());
    sockaddr_un addr;
    socklen_t len = 0;
    int dir_fd = -1;
    bool addressed = unix_address(sock_path, &addr, &len, &dir_fd);
    bool bound = addressed && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    if (dir_fd >= 0) ::close(dir_fd);
    if (!bound || ::chmod(sock_path.c_str(), 0666) != 0 || ::listen(listen_fd, 16) != 0) {
      auto e = IoError::last_errno();
      ::close(listen_fd);
      return std::unexpected(e);
    }
    run->dispatcher_connected = true;
    if (auto saved = save_run_state(id, *run); !saved) {
      ::close(listen_fd);
      return std::unexpected(saved.error());
    }
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(listen_fd);
    return std::unexpected(IoError::last_errno());
  }
  {
    std::lock_guard guard(d.mutex);
    d.active = true;
    d.service_id = id;
    d.service_name = record.name;
    d.status_handle.service_id = id;
    d.wake_read = wake[0];
    d.wake_write = wake[1];
    d.args.clear();
    d.args.push_back(record.name);
    for (auto& a : read_start_arguments(id)) d.args.push_back(std::move(a));
    d.argv.clear();
    for (auto& a : d.args) d.argv.push_back(a.data());
    d.argv.push_back(nullptr);
  }
  ServiceMainFunction main_fn = table[0].service_proc;
  // The service main runs on a thread of its own; this thread serves the
  // controls, as the dispatcher does on Windows.
  std::thread([main_fn, &d] { main_fn(static_cast<std::uint32_t>(d.args.size()), d.argv.data()); }).detach();

  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) != 0) {
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::uint32_t answer = serve_one(conn, record);
      (void)::send(conn, &answer, sizeof answer, MSG_NOSIGNAL);
      ::close(conn);
    }
  }
  ::close(listen_fd);
  ::unlink((run_dir(id) / "control.sock").c_str());
  return {};
}

std::expected<ServiceStatusHandle, IoError> register_service_ctrl_handler_ex(const char16_t* service_name,
                                                                             HandlerFunctionEx handler,
                                                                             void* context) {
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
  std::uint64_t id = 0;
  int wake_write = -1;
  {
    std::lock_guard guard(d.mutex);
    if (!d.active || handle != &d.status_handle) return std::unexpected(win(ERROR_INVALID_HANDLE));
    id = d.service_id;
    wake_write = d.wake_write;
  }
  if (status.current_state < SERVICE_STOPPED || status.current_state > SERVICE_PAUSED)
    return std::unexpected(win(ERROR_INVALID_DATA));
  {
    auto lock = StateLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    auto run = load_run_state(id);
    if (!run) return std::unexpected(win(ERROR_INVALID_HANDLE));
    run->status = status;
    if (auto saved = save_run_state(id, *run); !saved) return std::unexpected(saved.error());
    if (status.current_state == SERVICE_STOPPED) {
      if (auto db = load_database()) {
        ServiceRecord* r = db->find_id(id);
        if (r != nullptr && r->marked_for_delete) {
          std::erase_if(db->services, [&](const ServiceRecord& s) { return s.id == id; });
          (void)save_database(*db);
        }
      }
    }
  }
  if (status.current_state == SERVICE_STOPPED) {
    char c = 1;
    (void)!::write(wake_write, &c, 1);
  }
  return {};
}

}  // namespace platform::scm
