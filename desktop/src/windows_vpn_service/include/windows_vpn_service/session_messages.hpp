#pragma once
// The VPN session's values and reports in the terms of the app messages.

#include "client/session_values.hpp"
#include "ipc/app_messages.hpp"
#include "ipc/channel.hpp"

namespace windows_vpn_service {

client::SocketAddress session_address(const ipc::SocketAddress& address);

// Sends each report as its ToAppMessages status message on `to_app`; a
// failed send is the channel error's debug form.
client::ReportSender report_to_app(ipc::Sender to_app);

}  // namespace windows_vpn_service
