/*
 * Tests session_address, which must copy every field of an IPv4 or IPv6 IPC socket address into
 * the client form, and report_to_app. That function returns a callable which sends a SessionReport
 * on the given IPC sender as a to-app status message, or returns the channel error.
 */
#include "windows_vpn_service/session_messages.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using namespace windows_vpn_service;

TEST(SessionMessages, TheRelayAddressKeepsEveryField) {
  EXPECT_EQ(session_address(ipc::SocketAddressV4{{198, 18, 0, 1}, 5001}),
            client::SocketAddress(client::SocketAddressV4{{198, 18, 0, 1}, 5001}));
  const ipc::SocketAddressV6 v6{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000, 0x000ABCDE, 7};
  EXPECT_EQ(session_address(v6), client::SocketAddress(client::SocketAddressV6{v6.ip, 5000, 0x000ABCDE, 7}));
}

TEST(SessionMessages, EachReportArrivesAsItsStatusMessage) {
  auto channel = ipc::channel();
  ASSERT_TRUE(channel);
  auto report = report_to_app(channel->sender);
  // The numbers are positions in the ToAppMessages variant, and the trailing comments name the
  // matching alternatives.
  const std::vector<std::pair<client::SessionReport, std::size_t>> cases = {
      {client::SessionReport::FirstPingSucceeded, 2},  // StatusReportFirsPingSucceed
      {client::SessionReport::PingFailed, 3},          // StatusReportVpnPingFailed
  };
  for (const auto& [sent, variant] : cases) {
    ASSERT_TRUE(report(sent));
    auto received = channel->receiver.recv();
    ASSERT_TRUE(received);
    auto decoded = ipc::decode_to_app_message(std::move(*received));
    ASSERT_TRUE(decoded);
    // Only the variant index is checked, since these status messages are compared by kind alone.
    EXPECT_EQ(decoded->value.index(), variant);
  }
}

TEST(SessionMessages, AReportTheAppCannotReceiveIsTheChannelError) {
  auto channel = ipc::channel();
  ASSERT_TRUE(channel);
  auto report = report_to_app(channel->sender);
  { auto gone = std::move(channel->receiver); }
  auto sent = report(client::SessionReport::PingFailed);
  ASSERT_FALSE(sent);
  // Compared through debug text with a freshly made disconnected error.
  EXPECT_EQ(sent.error().debug(), ipc::ChannelError::disconnected().debug());
}

}  // namespace
