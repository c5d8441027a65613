/*
 * Checks that to_endpoint turns the client's IPv6 and IPv4 address structs into endpoints that
 * keep the port, scope id and flow info.
 */
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>

#include "client/session.hpp"

namespace {

TEST(SessionAddress, TheRelayEndpointKeepsEveryFieldOfTheAddress) {
  client::SocketAddressV6 v6;
  v6.ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  v6.port = 5000;
  v6.flow_info = 0x000ABCDE;
  v6.scope_id = 7;
  const auto endpoint = client::to_endpoint(v6);
  ASSERT_TRUE(endpoint.address().is_v6());
  EXPECT_EQ(endpoint.port(), 5000);
  EXPECT_EQ(endpoint.address().to_v6().scope_id(), 7u);
  EXPECT_EQ(endpoint.address().to_v6().to_bytes(), v6.ip);
  sockaddr_in6 raw;
  ASSERT_EQ(endpoint.size(), sizeof raw);
  // Flow info shows only in the raw sockaddr_in6, where it is kept in network byte order, hence
  // the ntohl.
  std::memcpy(&raw, endpoint.data(), sizeof raw);
  EXPECT_EQ(ntohl(raw.sin6_flowinfo), 0x000ABCDEu);
  EXPECT_EQ(raw.sin6_scope_id, 7u);

  const auto v4 = client::to_endpoint(client::SocketAddressV4{{198, 18, 0, 1}, 5001});
  EXPECT_EQ(v4.address().to_string(), "198.18.0.1");
  EXPECT_EQ(v4.port(), 5001);
}

}  // namespace
