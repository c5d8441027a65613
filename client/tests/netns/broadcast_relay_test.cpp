// The broadcast relay between two hosts joined by a veth pair: a local
// program's limited broadcast on host A leaves from A's address with a valid
// checksum, and what arrives from elsewhere is never sent out again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "client/windows_broadcast.hpp"
#include "platform_testing/netns.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Ipv4Octets;

// A relay task on a runtime whose workers live in the namespace.
class RelayHost {
 public:
  RelayHost(const platform::testing::NetNamespace& ns, Ipv4Octets address)
      : thread_([this, &ns, address] {
          ns.enter_thread();
          runtime::Runtime rt(1);
          auto relay = runtime::spawn(rt.executor(), client::relay_broadcast_packets(address));
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return stop_; });
          relay.abort();
        }) {}
  ~RelayHost() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

struct Captured {
  Ipv4Octets source;
  std::uint16_t source_port;
  std::uint16_t destination_port;
  std::vector<std::uint8_t> udp;
  std::string payload;
};

// Every UDP datagram the namespace's stack takes in, header included.
class Capture {
 public:
  explicit Capture(const platform::testing::NetNamespace& ns)
      : fd_(ns.run([] { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP); })) {
    if (!fd_) throw std::runtime_error("raw socket");
  }

  // Datagrams for `port` seen within `window`; stops at the first that
  // `wanted` accepts when one is given.
  std::vector<Captured> collect(std::uint16_t port, std::chrono::milliseconds window,
                                const std::function<bool(const Captured&)>& wanted = {}) {
    std::vector<Captured> seen;
    const auto deadline = std::chrono::steady_clock::now() + window;
    std::uint8_t buffer[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n < 28) continue;
      const std::size_t h = 4u * (buffer[0] & 0x0Fu);
      Captured c;
      std::copy(buffer + 12, buffer + 16, c.source.begin());
      c.udp.assign(buffer + h, buffer + n);
      c.source_port = static_cast<std::uint16_t>((c.udp[0] << 8) | c.udp[1]);
      c.destination_port = static_cast<std::uint16_t>((c.udp[2] << 8) | c.udp[3]);
      if (c.destination_port != port) continue;
      c.payload.assign(c.udp.begin() + 8, c.udp.end());
      seen.push_back(c);
      if (wanted && wanted(seen.back())) break;
    }
    return seen;
  }

 private:
  base::UniqueFd fd_;
};

// A local program's broadcast, sent from a socket bound to 127.0.0.1 (no
// default route is needed then); returns the sender's port.
std::uint16_t send_local_broadcast(const platform::testing::NetNamespace& ns, std::uint16_t port,
                                   const std::string& payload) {
  return ns.run([&] {
    const base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = socket.get();
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const ssize_t sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (sent < 0) throw std::runtime_error("local broadcast not sent");
    return ntohs(local.sin_port);
  });
}

bool checksum_valid(const std::vector<std::uint8_t>& udp, Ipv4Octets source) {
  std::uint32_t sum = 0;
  auto add = [&](unsigned hi, unsigned lo) { sum += (hi << 8) | lo; };
  add(source[0], source[1]);
  add(source[2], source[3]);
  add(255, 255);
  add(255, 255);
  add(0, 17);
  add(static_cast<unsigned>(udp.size() >> 8), static_cast<unsigned>(udp.size() & 0xFF));
  for (std::size_t i = 0; i < udp.size(); i += 2) add(udp[i], i + 1 < udp.size() ? udp[i + 1] : 0u);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

// Raw UDP sockets open in the namespace.
std::size_t raw_udp_sockets(const platform::testing::NetNamespace& ns) {
  return ns.run([] {
    std::ifstream table("/proc/thread-self/net/raw");
    std::string line;
    std::getline(table, line);  // header
    std::size_t count = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      // A raw socket's "port" is its protocol.
      count += local.ends_with(":0011") ? 1u : 0u;
    }
    return count;
  });
}

// Sends local broadcasts from `from` until one relayed by `source` reaches
// `capture`. Each attempt carries its own payload and sender port, so a copy
// of an earlier attempt that the relay sends late is never taken for this one.
std::optional<Captured> relayed_broadcast(const platform::testing::NetNamespace& from, Capture& capture,
                                          Ipv4Octets source, std::uint16_t port, const std::string& stem,
                                          int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string payload = fmt::format("{}-{}", stem, attempt);
    const std::uint16_t sender_port = send_local_broadcast(from, port, payload);
    auto mine = [&](const Captured& c) {
      return c.source == source && c.source_port == sender_port && c.payload == payload;
    };
    auto seen = capture.collect(port, 500ms, mine);
    if (!seen.empty() && mine(seen.back())) return seen.back();
  }
  return std::nullopt;
}

TEST(BroadcastRelayScenario, RelaysLocalBroadcastsOnceAndNeverWhatCameFromOutside) {
  platform::testing::NetNamespace a("qsbr-a");
  platform::testing::NetNamespace b("qsbr-b");
  // A's address comes later: its relay has to wait for it.
  platform::testing::veth_pair(a, "va", "", b, "vb", "198.18.5.2/24");
  constexpr Ipv4Octets kA{198, 18, 5, 1};
  constexpr Ipv4Octets kB{198, 18, 5, 2};

  Capture capture_a(a);
  Capture capture_b(b);
  RelayHost relay_a(a, kA);
  RelayHost relay_b(b, kB);
  // Both of A's relay sockets exist beside the capture's: the relay is at its
  // send socket's bind, which fails until the address comes.
  const auto set_up_by = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (raw_udp_sockets(a) == 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), set_up_by) << "A's relay never opened its sockets";
    std::this_thread::yield();
  }
  a.ip("addr add 198.18.5.1/24 dev va");

  // Until A's relay has bound its send socket, nothing leaves; what was
  // queued meanwhile is relayed once it has, so keep trying.
  const auto from_a = relayed_broadcast(a, capture_b, kA, 47000, "from-a", 30);
  ASSERT_TRUE(from_a.has_value()) << "A's local broadcast never reached B";
  EXPECT_NE((from_a->udp[6] << 8) | from_a->udp[7], 0);
  EXPECT_TRUE(checksum_valid(from_a->udp, kA));

  // B's relay is live too: its own local broadcast reaches A ...
  const auto from_b = relayed_broadcast(b, capture_a, kB, 47001, "from-b", 10);
  ASSERT_TRUE(from_b.has_value()) << "B's local broadcast never reached A";
  EXPECT_TRUE(checksum_valid(from_b->udp, kB));

  // ... and yet it never sends back what came from A.
  send_local_broadcast(a, 47000, "from-a-again");
  auto echoes = capture_a.collect(47000, 1500ms);
  for (const auto& c : echoes) EXPECT_NE(c.source, kB) << "B relayed A's broadcast back: " << c.payload;
  auto at_b = capture_b.collect(47000, 200ms);
  std::size_t copies = 0;
  for (const auto& c : at_b) copies += c.payload == "from-a-again" ? 1u : 0u;
  EXPECT_LE(copies, 1u) << "A relayed its broadcast more than once";
}

}  // namespace
