// A stand-in for the admin service in the link's scenario test. Started by
// the Service Control Manager, it writes its arguments to
// <host root>/link-test-service.args, connects to the app's one-shot server,
// hands over its sending end and answers CreateOrOpenTap(true) with the MAC
// address 02:FF:10:00:01:AB. It stops on a Stop control or when the app lets
// go of that end.

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/app_messages.hpp"
#include "ipc/router.hpp"
#include "platform/service_control.hpp"
#include "platform/service_control_host.hpp"
#include "platform/state_root.hpp"
#include "platform/utf16.hpp"

namespace {

namespace scm = platform::scm;

// Shared by the control handler, the route's close callback and service_main's wait; g_stop is
// read and set only under g_mutex, so a stop set before the wait begins is still seen.
std::mutex g_mutex;
std::condition_variable g_cv;
bool g_stop = false;

void request_stop() {
  std::lock_guard lock(g_mutex);
  g_stop = true;
  g_cv.notify_all();
}

// Interrogate and Stop both answer 0; only Stop also wakes service_main. Every other control gets
// ERROR_CALL_NOT_IMPLEMENTED.
std::uint32_t handler(std::uint32_t control, std::uint32_t, void*, void*) {
  if (control == scm::SERVICE_CONTROL_INTERROGATE) return 0;
  if (control == scm::SERVICE_CONTROL_STOP) {
    request_stop();
    return 0;
  }
  return static_cast<std::uint32_t>(scm::ERROR_CALL_NOT_IMPLEMENTED);
}

// The inner block closes the stream before the rename, so the args file appears only with all its
// lines written; each argument takes one line.
void write_args(const std::vector<std::string>& args) {
  const auto path = platform::state_root() / "link-test-service.args";
  const auto partial = path.string() + ".partial";
  {
    std::ofstream out(partial);
    for (const auto& a : args) out << a << "\n";
  }
  std::filesystem::rename(partial, path);
}

// Each failing step ends the process at once with its own exit code, 3 through 8, and never
// reports a stopped status.
void service_main(std::uint32_t argc, char16_t** argv) {
  std::vector<std::string> args;
  for (std::uint32_t i = 0; i < argc; ++i) args.push_back(platform::from_utf16_lossy(argv[i]));
  auto status = scm::register_service_ctrl_handler_ex(argv[0], handler, nullptr);
  if (!status) std::_Exit(3);
  const scm::ServiceStatus running{
      scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_RUNNING, scm::SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  if (!scm::set_service_status(*status, running)) std::_Exit(4);
  write_args(args);

  // args[0] is the service name used for registration above, so five arguments leave the server
  // name at args[4], right after the flag at args[3].
  if (args.size() != 5 || args[3] != "--ipc-server-name") std::_Exit(5);
  auto to_app = ipc::connect(args[4]);
  if (!to_app) std::_Exit(6);
  auto fresh = ipc::channel();
  if (!fresh) std::_Exit(7);
  // The app receives the sending end of a new channel; the receiving end stays here and feeds the
  // route below.
  if (!ipc::send_to_app(*to_app, ipc::ToAppMessages{ipc::ToAppMessages::SetToServiceSender{fresh->sender}}))
    std::_Exit(8);
  const ipc::Sender reply_to = *to_app;
  // Messages that fail to decode are dropped, and so is any message other than CreateOrOpenTap
  // with its reply flag set. request_stop is the route's last callback, so the route ending also
  // ends the wait below.
  ipc::Router::global().add_route(
      std::move(fresh->receiver), ipc::decode_to_service_message,
      [reply_to](std::expected<ipc::ToServiceMessages, ipc::SerializationError> m) {
        if (!m) return;
        auto* tap = std::get_if<ipc::ToServiceMessages::CreateOrOpenTap>(&m->value);
        if (tap == nullptr || !tap->reply_with_mac_address) return;
        const tap_windows::MacAddress mac{{0x02, 0xFF, 0x10, 0x00, 0x01, 0xAB}};
        (void)ipc::send_to_app(reply_to, ipc::ToAppMessages{ipc::ToAppMessages::TapMacAddress{mac}});
      },
      request_stop);
  {
    std::unique_lock lock(g_mutex);
    // The predicate makes the wait return at once if a stop came first and ignores spurious
    // wakeups.
    g_cv.wait(lock, [] { return g_stop; });
  }
  // The stopped status accepts no controls and is sent only after the wait ends.
  const scm::ServiceStatus stopped{scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_STOPPED, 0, 0, 0, 0, 0};
  (void)scm::set_service_status(*status, stopped);
}

}  // namespace

// The table ends with a null entry; main returns 2 when the dispatcher call fails and 0 otherwise.
int main() {
  scm::ServiceTableEntry table[2] = {{u"Quarro LAN", service_main}, {nullptr, nullptr}};
  return scm::start_service_ctrl_dispatcher(table) ? 0 : 2;
}
