/*
 * Fills a SessionEnvironment with the real dependencies and passes it, together with the session's
 * inputs, to run_vpn_session_in. Adapter setup calls go straight to tap_windows, and reports go to
 * the app's sender. Switching the network profile to private runs as a detached blocking job.
 */
#include "client/session.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"

namespace client {

boost::asio::awaitable<void> run_vpn_session(tap_windows::TapAdapter adapter, SocketAddress server_address,
                                             Ipv4Address ip_address, Ipv4Address ip_mask,
                                             shared::SessionCipher session_cipher, ReportSender send_to_app,
                                             runtime::Sender<bool> ping_status_sender,
                                             runtime::Receiver<bool> ping_status_receiver,
                                             std::function<void()> set_network_profile_private) {
  // The profile lambda is a plain function, so it keeps this executor in order to spawn onto it.
  const auto executor = co_await runtime::current_executor();
  SessionEnvironment environment;
  environment.set_media_connected = [](const tap_windows::TapAdapter& a) {
    return tap_windows::set_media_connected(a);
  };
  environment.set_ipv4_address = [](const tap_windows::TapAdapter& a, tap_windows::Ipv4 ip, tap_windows::Ipv4 mask) {
    return tap_windows::set_ipv4_address(a, ip, mask);
  };
  environment.send_to_app = std::move(send_to_app);
  // Nobody waits for the profile, and ending the session does not stop it.
  environment.start_network_profile_private = [executor, set_profile = std::move(set_network_profile_private)] {
    // Each call copies the stored callback into a new detached coroutine, which hands it to
    // spawn_blocking so that the session's executor is not held while it runs.
    runtime::spawn_detached(executor, [](std::function<void()> job) -> runtime::awaitable<void> {
      co_await runtime::spawn_blocking(std::move(job));
    }(set_profile));
  };
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  VpnSessionInputs inputs{std::move(adapter),
                          server_address,
                          ip_address,
                          ip_mask,
                          session_cipher,
                          std::move(ping_status_sender),
                          std::move(ping_status_receiver)};
  co_await run_vpn_session_in(std::move(inputs), std::move(environment));
}

}  // namespace client
