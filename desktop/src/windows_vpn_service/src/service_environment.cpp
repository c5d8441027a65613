// The service's real surroundings: the adapter set-up, the adapter layer and
// the VPN session.

#include "client/session.hpp"
#include "manage_tap_windows/manage_tap_windows.hpp"
#include "tap_windows/tap_adapter.hpp"
#include "windows_vpn_service/service_main.hpp"
#include "windows_vpn_service/session_messages.hpp"

namespace windows_vpn_service {

// Fills each hook of a ServiceEnvironment with its production call. Adapter-layer failures are
// turned into their display text, which is the error type the loop expects.
ServiceEnvironment real_service_environment() {
  ServiceEnvironment env;
  env.loop.install_and_open_tap_device = [](AdapterSlot& slot) -> std::expected<void, std::string> {
    auto r = manage_tap_windows::install_and_open_tap_device(slot);
    if (!r) return std::unexpected(r.error().display());
    return {};
  };
  env.loop.get_tap_mac =
      [](const tap_windows::TapAdapter& adapter) -> std::expected<tap_windows::MacAddress, std::string> {
    auto mac = tap_windows::get_tap_mac(adapter.handle);
    if (!mac) return std::unexpected(mac.error().display());
    return *mac;
  };
  env.loop.set_speed_limit_policy = [](ipc::Ipv4Address ip, std::uint32_t bits_per_second) {
    manage_tap_windows::set_speed_limit_policy(ip, bits_per_second);
  };
  // Converts the IPC address into the client's own type and wraps the app sender as the session's
  // report callback. It also hands the session the setter that marks the adapter's network profile
  // as private.
  env.loop.run_vpn_session = [](tap_windows::TapAdapter adapter, ipc::SocketAddress server_address,
                                ipc::Ipv4Address ip_address, ipc::Ipv4Address ip_mask,
                                shared::SessionCipher session_cipher, ipc::Sender app_sender,
                                runtime::Sender<bool> ping_status_sender,
                                runtime::Receiver<bool> ping_status_receiver) {
    return client::run_vpn_session(std::move(adapter), session_address(server_address), ip_address, ip_mask,
                                   session_cipher, report_to_app(std::move(app_sender)), std::move(ping_status_sender),
                                   std::move(ping_status_receiver), manage_tap_windows::set_network_profile_private);
  };
  // Removing the current policy returns a result, which run_service logs as a warning. Removing
  // the stale policy returns nothing.
  env.remove_speed_limit_policy = [] { return manage_tap_windows::remove_speed_limit_policy(); };
  env.remove_stale_speed_limit_policy = [] { manage_tap_windows::remove_stale_speed_limit_policy(); };
  env.register_control_handler = [](const ControlEventSender& sender) { return register_control_handler(sender); };
  env.report_service_running = [](platform::scm::ServiceStatusHandle h) { return report_service_running(h); };
  env.report_service_stopped = [](platform::scm::ServiceStatusHandle h) { return report_service_stopped(h); };
  // Read once, when the environment is built. If no starting user is found, run_service falls back
  // to the process's own identity.
  env.starting_user = platform::scm::service_starter();
  return env;
}

}  // namespace windows_vpn_service
