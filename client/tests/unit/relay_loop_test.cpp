// The broadcast relay's loop on in-memory sockets.

#include "windows_broadcast/relay_loop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "base/log.hpp"
#include "data_path_fakes.hpp"

namespace {

using base::log::Level;
using fakes::Bytes;
using platform::Ipv4Octets;

// The relay's own IPv4 address, passed to each relay_loop call in these tests.
constexpr Ipv4Octets kOwn{198, 18, 7, 1};

// A local program's limited broadcast as the receive socket delivers it.
Bytes local_broadcast(std::uint8_t tag) {
  // A 20-byte IPv4 header, an 8-byte UDP header and a one-byte payload, 29 bytes in all. The total
  // length at d[3] and the UDP length at d[25] count these bytes, and the tag at d[28] tells
  // datagrams apart.
  Bytes d(20 + 9, 0);
  d[0] = 0x45;
  d[3] = static_cast<std::uint8_t>(d.size());
  d[8] = 64;
  d[9] = 17;
  const Ipv4Octets source{127, 0, 0, 1};
  std::copy(source.begin(), source.end(), d.begin() + 12);
  std::fill(d.begin() + 16, d.begin() + 20, 0xFF);
  d[22] = 0xBA;  // destination port 47777
  d[23] = 0xA1;
  d[25] = 9;
  d[28] = tag;
  return d;
}

// A raw socket's two sides: datagrams made on demand (or none), and sends kept.
class MemoryRawSocket {
 public:
  explicit MemoryRawSocket(boost::asio::io_context& ctx) : readable_(ctx) {}

  // Called once per recv. Whatever it returns becomes the next datagram, so a test can script both
  // the flow and actions taken in the middle of it.
  std::function<std::optional<Bytes>()> next;  // nullopt: would block
  std::optional<platform::IoError> send_error;
  std::vector<Bytes> sent;
  std::size_t received = 0;

  // Reports would-block when no datagram is ready, which sends the loop back to waiting for
  // readability. Otherwise it counts the delivery and copies the datagram into the caller's
  // buffer.
  std::expected<std::size_t, platform::IoError> recv(std::span<std::uint8_t> buffer) {
    auto d = next ? next() : std::nullopt;
    if (!d) return std::unexpected(platform::IoError::from_os(platform::WSAEWOULDBLOCK));
    ++received;
    std::copy(d->begin(), d->end(), buffer.begin());
    return d->size();
  }
  // Every send must target the limited broadcast address. When send_error is set, each send fails
  // with it and nothing is kept.
  std::expected<std::size_t, platform::IoError> send_to(std::span<const std::uint8_t> udp, Ipv4Octets to,
                                                        std::uint16_t) {
    EXPECT_EQ(to, platform::kIpv4Broadcast);
    if (send_error) return std::unexpected(*send_error);
    sent.emplace_back(udp.begin(), udp.end());
    return udp.size();
  }
  boost::asio::awaitable<std::expected<void, platform::IoError>> wait_readable() {
    auto ec = co_await readable_.wait();
    if (ec) co_return std::unexpected(platform::IoError::from_errno(ec.value()));
    co_return std::expected<void, platform::IoError>();
  }
  // Completes at once, so sends never wait for room.
  boost::asio::awaitable<std::expected<void, platform::IoError>> wait_writable() {
    co_return std::expected<void, platform::IoError>();
  }

 private:
  fakes::Readiness readable_;
};

// Fails the build as soon as the fake no longer satisfies DatagramSocket.
static_assert(client::relay::DatagramSocket<MemoryRawSocket>);

TEST(RelayLoop, StopReachesTheLoopWhileDatagramsKeepArriving) {
  boost::asio::io_context ctx;
  MemoryRawSocket receiver(ctx), sender(ctx);
  std::optional<fakes::Task> task;
  std::size_t at_stop = 0;
  // A sender that never pauses; the stop comes from inside the flow, while
  // the loop runs. The flow dries up only after 10000 datagrams.
  receiver.next = [&]() -> std::optional<Bytes> {
    // The stop is requested during the 101st recv, after 100 deliveries, and that call still
    // delivers its datagram. The loop must notice the stop within one turn's budget of receives.
    if (receiver.received == 100) {
      at_stop = receiver.received;
      task->stop();
    }
    if (receiver.received >= 10000) return std::nullopt;
    return local_broadcast(static_cast<std::uint8_t>(receiver.received));
  };
  task.emplace(ctx, client::relay::relay_loop(receiver, sender, kOwn));
  fakes::settle(ctx);
  EXPECT_TRUE(task->ended());
  EXPECT_LE(receiver.received - at_stop, client::relay::kDatagramsPerTurn);
  // Every received datagram was relayed, including those received after the stop.
  EXPECT_EQ(sender.sent.size(), receiver.received);
}

TEST(RelayLoop, FailedSendsAreLoggedWithinABudget) {
  auto& logs = base::log::testing::CaptureLogger::install();
  boost::asio::io_context ctx;
  MemoryRawSocket receiver(ctx), sender(ctx);
  // Each relayed send fails, so all 1000 datagrams fail to go out, but only five error lines are
  // expected.
  sender.send_error = platform::IoError::from_errno(ENETUNREACH);
  receiver.next = [&]() -> std::optional<Bytes> {
    if (receiver.received >= 1000) return std::nullopt;
    return local_broadcast(1);
  };
  fakes::Task task(ctx, client::relay::relay_loop(receiver, sender, kOwn));
  fakes::settle(ctx);
  EXPECT_EQ(logs.messages(Level::Error).size(), 5u);
  EXPECT_TRUE(logs.contains(Level::Error, "client::windows_broadcast",
                            "Failed to relay broadcast packet: " + sender.send_error->display()));
  // Once the flow dries up, the loop keeps waiting for input rather than ending; only the stop
  // ends it.
  EXPECT_FALSE(task.ended());
  task.stop();
  fakes::settle(ctx);
  EXPECT_TRUE(task.ended());
}

}  // namespace
