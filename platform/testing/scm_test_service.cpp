// A small service for the manager's tests. Its behaviour is the first word
// of its command line: "normal", "ignore-stop" (answers Stop but never
// stops), "exit-on-stop" (ends without reporting Stopped) or "no-dispatcher"
// (never becomes a service). In the host root it leaves "seen-args" (its
// arguments), "process-info" (pid, session, parent) and "identity" (real and
// effective uid, then its environment, one entry a line), "starter" (who
// started it, as the manager handed it over); "no-dispatcher"
// leaves its pid in "no-dispatcher-pid".

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/state_root.hpp"
#include "platform/utf16.hpp"

extern char** environ;

namespace {

namespace scm = platform::scm;

std::string g_mode;
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_stop = false;

std::uint32_t handler(std::uint32_t control, std::uint32_t, void*, void*) {
  if (control == scm::SERVICE_CONTROL_INTERROGATE) return 0;
  if (control == scm::SERVICE_CONTROL_STOP) {
    if (g_mode != "ignore-stop") {
      std::lock_guard lock(g_mutex);
      g_stop = true;
      g_cv.notify_all();
    }
    return 0;
  }
  return static_cast<std::uint32_t>(scm::ERROR_CALL_NOT_IMPLEMENTED);
}

void service_main(std::uint32_t argc, char16_t** argv) {
  auto root = platform::state_root();
  {
    std::ofstream out(root / "seen-args");
    for (std::uint32_t i = 0; i < argc; ++i) out << platform::from_utf16_lossy(argv[i]) << "\n";
    std::ofstream info(root / "process-info");
    info << ::getpid() << " " << ::getsid(0) << " " << ::getppid() << "\n";
    std::ofstream identity(root / "identity");
    identity << ::getuid() << " " << ::geteuid() << "\n";
    for (char** e = environ; *e != nullptr; ++e) identity << *e << "\n";
    auto starter = scm::service_starter();
    std::ofstream(root / "starter") << (starter ? platform::files::format_file_identity(*starter) : "none");
  }
  auto status = scm::register_service_ctrl_handler_ex(argv[0], handler, nullptr);
  if (!status) std::_Exit(3);
  scm::ServiceStatus running{
      scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_RUNNING, scm::SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  if (!scm::set_service_status(*status, running)) std::_Exit(4);
  {
    std::unique_lock lock(g_mutex);
    g_cv.wait(lock, [] { return g_stop; });
  }
  if (g_mode == "exit-on-stop") std::_Exit(0);
  scm::ServiceStatus stopped{scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_STOPPED, 0, 0, 0, 0, 0};
  (void)scm::set_service_status(*status, stopped);
}

}  // namespace

int main(int argc, char** argv) {
  g_mode = argc > 1 ? argv[1] : "normal";
  if (g_mode == "no-dispatcher") {
    std::ofstream(platform::state_root() / "no-dispatcher-pid") << ::getpid();
    ::sleep(600);
    return 0;
  }
  scm::ServiceTableEntry table[2] = {{u"Test Service", service_main}, {nullptr, nullptr}};
  auto r = scm::start_service_ctrl_dispatcher(table);
  std::ofstream(platform::state_root() / "dispatcher-returned") << (r ? 0 : r.error().raw_os_error().value_or(-1));
  return r ? 0 : 2;
}
