// The network-namespace helper of the test support: namespaces apart from
// the machine's, joined by veth, entered and left, removed at the end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/unique_fd.hpp"
#include "platform_testing/netns.hpp"

namespace {

using platform::testing::NetNamespace;

// Returns the inode of this thread's network namespace link, which differs between namespaces; a
// failed stat is recorded as a test failure and yields 0.
ino_t namespace_of_this_thread() {
  struct stat st {};
  EXPECT_EQ(::stat("/proc/thread-self/ns/net", &st), 0);
  return st.st_ino;
}

// Builds an IPv4 socket address from dotted text and a port given in host order.
sockaddr_in address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(NetNamespaceHelper, JoinsTwoNamespacesByVethAndKeepsThemApartFromTheMachine) {
  const ino_t machine = namespace_of_this_thread();
  std::string name_a;
  {
    NetNamespace a("qnh-a");
    NetNamespace b("qnh-b");
    name_a = a.name();
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + a.name()));
    EXPECT_NE(a.name(), b.name());
    platform::testing::veth_pair(a, "qa", "198.18.7.1/24", b, "qb", "198.18.7.2/24");

    // A datagram from a's address reaches a socket bound in b.
    base::UniqueFd receiver(b.run([] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto at = address("198.18.7.2", 5999);
      EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
      return fd;
    }));
    // The socket was created and bound inside b by b.run, yet it is used here from the machine's
    // namespace, where it stays bound to b's address.
    ASSERT_TRUE(receiver);
    const ssize_t sent = a.run([] {
      base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      auto to = address("198.18.7.2", 5999);
      return ::sendto(fd.get(), "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    });
    EXPECT_EQ(sent, 5);
    pollfd p{receiver.get(), POLLIN, 0};
    // Waits up to ten seconds for the datagram; its sender must be a's end of the pair,
    // 198.18.7.1.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[16] = {};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    EXPECT_EQ(::recvfrom(receiver.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    char text[INET_ADDRSTRLEN] = {};
    EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), "198.18.7.1");

    // The machine's own side has none of it.
    EXPECT_EQ(::if_nametoindex("qa"), 0u);

    // Entering moves this thread only until the guard goes.
    {
      auto inside = a.enter();
      EXPECT_NE(namespace_of_this_thread(), machine);
      // Inside the guard, a.run and this thread must report the same namespace.
      EXPECT_EQ(a.run(namespace_of_this_thread), namespace_of_this_thread());
    }
    EXPECT_EQ(namespace_of_this_thread(), machine);

    // An empty address for the second end must throw invalid_argument; a failing ip command and an
    // exception thrown inside run both surface as runtime_error.
    EXPECT_THROW(platform::testing::veth_pair(a, "qc", "10.1.2.3/24", b, "qd", ""), std::invalid_argument);
    EXPECT_THROW(a.ip("link set nonexistent-dev up"), std::runtime_error);
    EXPECT_THROW(a.run([]() -> int { throw std::runtime_error("from inside"); }), std::runtime_error);
  }
  // Leaving the scope removes a's entry under /run/netns.
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name_a));
}

}  // namespace
