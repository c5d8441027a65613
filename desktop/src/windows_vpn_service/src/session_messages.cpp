/*
 * Converts between the IPC layer's types and the VPN client's types for a session. Socket
 * addresses become the client's addresses, and the session's reports become messages sent to the
 * app.
 */
#include "windows_vpn_service/session_messages.hpp"

namespace windows_vpn_service {

client::SocketAddress session_address(const ipc::SocketAddress& address) {
  if (const auto* v4 = std::get_if<ipc::SocketAddressV4>(&address)) return client::SocketAddressV4{v4->ip, v4->port};
  // An address that is not V4 is read as V6, with flow info and scope id carried over.
  const auto& v6 = std::get<ipc::SocketAddressV6>(address);
  return client::SocketAddressV6{v6.ip, v6.port, v6.flow_info, v6.scope_id};
}

client::ReportSender report_to_app(ipc::Sender to_app) {
  // Only FirstPingSucceeded has its own message, and every other report is sent as a ping failure.
  // A failed send becomes an error carrying the IPC error's debug text.
  return [to_app = std::move(to_app)](client::SessionReport report) -> std::expected<void, base::Error> {
    ipc::ToAppMessages message;
    if (report == client::SessionReport::FirstPingSucceeded)
      message.value = ipc::ToAppMessages::StatusReportFirsPingSucceed{};
    else
      message.value = ipc::ToAppMessages::StatusReportVpnPingFailed{};
    auto sent = ipc::send_to_app(to_app, std::move(message));
    if (!sent) return std::unexpected(base::Error(sent.error().debug()));
    return {};
  };
}

}  // namespace windows_vpn_service
