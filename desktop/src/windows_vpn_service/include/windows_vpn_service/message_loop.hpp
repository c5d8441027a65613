#pragma once
// The admin service's message loop: waits for a stop signal and for the
// app's messages at once, and handles the messages one at a time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "ipc/app_messages.hpp"
#include "ipc/channel.hpp"
#include "runtime/channel.hpp"
#include "shared/tunnel.hpp"
#include "tap_windows/mac_address.hpp"
#include "tap_windows/tap_adapter.hpp"
#include "windows_vpn_service/service_control.hpp"

namespace windows_vpn_service {

using AdapterSlot = std::optional<tap_windows::TapAdapter>;
using AppMessageReceiver = runtime::Receiver<ipc::ToServiceMessages>;

// What the loop calls outside itself; errors arrive as their display text.
struct LoopEnvironment {
  // Fills the slot when it is empty (installs the driver, opens or creates
  // the adapter); succeeds at once when it holds an adapter.
  std::function<std::expected<void, std::string>(AdapterSlot&)> install_and_open_tap_device;
  std::function<std::expected<tap_windows::MacAddress, std::string>(const tap_windows::TapAdapter&)> get_tap_mac;
  // A blocking job, run on the blocking pool.
  std::function<void(ipc::Ipv4Address, std::uint32_t)> set_speed_limit_policy;
  std::function<boost::asio::awaitable<void>(tap_windows::TapAdapter, ipc::SocketAddress, ipc::Ipv4Address,
                                             ipc::Ipv4Address, shared::SessionCipher, ipc::Sender,
                                             runtime::Sender<bool>, runtime::Receiver<bool>)>
      run_vpn_session;
};

// Returns on a stop signal (or the control-event channel closing), on the
// app-message channel closing, or on Shutdown. A session still running then
// is left to run; an adapter still held is closed.
boost::asio::awaitable<void> run_service_message_loop(ControlEventReceiver& control_events,
                                                      AppMessageReceiver& app_messages, const ipc::Sender& to_app,
                                                      const LoopEnvironment& environment);

}  // namespace windows_vpn_service
