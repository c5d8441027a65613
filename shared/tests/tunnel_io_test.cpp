/*
 * Tests how sealed tunnel messages move over loopback UDP sockets. Receiving skips datagrams that
 * are too large or will not open, logs each failure to open with the sender's address, and returns
 * the first message that opens. Sending writes one datagram per message, reports failures as I/O
 * errors and waits while the socket would block. A Link pairs a connected client socket with a
 * server socket on one io_context, and run drives a coroutine to its end on that context. The
 * UdpTransport tests cover segmented batch sends, and coalesced receives split back into
 * datagrams.
 */
#include "shared/tunnel_io.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using base::log::Level;
using shared::EthernetFrame;
using shared::SessionCipher;
using shared::SharedError;
using shared::ToClientMessages;
using shared::ToServerMessages;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A fixed session ID and key built from counters, so sealing and opening in the same test agree.
SessionCipher test_cipher() {
  SessionCipher c;
  for (std::size_t i = 0; i < 16; ++i) {
    c.session_id[i] = static_cast<std::uint8_t>(0x30 + i);
    c.encryption_key[i] = static_cast<std::uint8_t>(0xF0 - i);
  }
  return c;
}

// Runs `task` on `ctx` to its end and returns its value.
template <typename T>
std::optional<T> run(asio::io_context& ctx, asio::awaitable<T> task) {
  // Stays empty if the coroutine ends with an exception.
  std::optional<T> result;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr error, T value) {
    if (!error) result.emplace(std::move(value));
  });
  // An earlier run leaves the context stopped, so it must be restarted before it can run again.
  ctx.restart();
  ctx.run();
  return result;
}

struct Link {
  asio::io_context ctx;
  udp::socket client{ctx};
  udp::socket server{ctx};

  // Both sockets bind port 0 so the system picks free ports. The client connects to the server, so
  // it takes datagrams only from that address.
  explicit Link(const asio::ip::address& loopback) {
    server.open(loopback.is_v4() ? udp::v4() : udp::v6());
    server.bind({loopback, 0});
    client.open(loopback.is_v4() ? udp::v4() : udp::v6());
    client.bind({loopback, 0});
    client.connect(server.local_endpoint());
  }

  void from_server(const Bytes& datagram) { server.send_to(asio::buffer(datagram), client.local_endpoint()); }

  Bytes at_server() {
    // 70000 bytes is more than one UDP datagram can hold, so nothing received is cut short.
    Bytes buffer(70000);
    const std::size_t n = server.receive(asio::buffer(buffer));
    buffer.resize(n);
    return buffer;
  }
};

Bytes seal_to_client(const ToClientMessages& message, const SessionCipher& cipher) {
  return *shared::seal_message(message, cipher);
}

TEST(TunnelReceive, DropsWhatDoesNotOpenAndLogsWithSourceAddress) {
  auto& logs = base::log::testing::CaptureLogger::install();
  const auto cipher = test_cipher();
  Link link(asio::ip::make_address("127.0.0.1"));

  // Sealing adds 49 bytes here: 9951 + 49 gives exactly kMaxDatagramSize, and one byte more gives
  // 10001.
  Bytes largest_frame(9951);
  for (std::size_t i = 0; i < largest_frame.size(); ++i) largest_frame[i] = static_cast<std::uint8_t>(i);
  const Bytes largest = seal_to_client({EthernetFrame{largest_frame}}, cipher);
  ASSERT_EQ(largest.size(), shared::kMaxDatagramSize);

  Bytes oversized = seal_to_client({EthernetFrame{Bytes(9952, 0x11)}}, cipher);
  ASSERT_EQ(oversized.size(), 10001u);
  auto foreign = cipher;
  // Flipping one bit of the session ID makes the seal belong to another session. Flipping the last
  // byte of a good seal breaks its authentication.
  foreign.session_id[3] ^= 0x40;
  Bytes forged = seal_to_client({ToClientMessages::Pong{1}}, cipher);
  forged.back() ^= 0x01;

  // The datagrams go out in this order: too large, too short, foreign, forged, then the two that
  // open. The first receive must log three failures and skip the oversized one without a log.
  link.from_server(oversized);
  link.from_server(Bytes(10, 0x30));
  link.from_server(seal_to_client({ToClientMessages::Pong{2}}, foreign));
  link.from_server(forged);
  link.from_server(largest);
  link.from_server(seal_to_client({ToClientMessages::Pong{77}}, cipher));

  std::array<std::uint8_t, shared::kMaxDatagramSize> buffer{};
  auto first = run(link.ctx, shared::receive_from_server(link.client, cipher, buffer));
  ASSERT_TRUE(first.has_value());
  const auto& frame = std::get<EthernetFrame>(first->value).frame;
  EXPECT_TRUE(std::ranges::equal(frame, largest_frame));
  // The frame points into the caller's buffer, so it is only valid until that buffer is received
  // into again.
  EXPECT_GE(frame.data(), buffer.data());
  EXPECT_LE(frame.data() + frame.size(), buffer.data() + buffer.size());

  auto second = run(link.ctx, shared::receive_from_server(link.client, cipher, buffer));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, ToClientMessages{ToClientMessages::Pong{77}});

  // The log names the sender as its address followed by its port.
  const std::string from = "127.0.0.1:" + std::to_string(link.server.local_endpoint().port());
  std::vector<std::string> expected = {
      "Can't decode packet from " + from + ": Hit the end of buffer, expected more data",
      "Can't decode packet from " + from + ": Invalid session ID",
      "Can't decode packet from " + from + ": AEAD authentication error",
  };
  // The oversized datagram is neither opened nor logged.
  EXPECT_EQ(logs.messages(Level::Error), expected);
  for (const auto& record : logs.records()) EXPECT_EQ(record.target, "shared");
}

TEST(TunnelReceive, Ipv6SourceIsBracketed) {
  auto& logs = base::log::testing::CaptureLogger::install();
  std::optional<Link> link;
  try {
    // Creating the Link throws if the host has no IPv6 loopback, and the test is then skipped.
    link.emplace(asio::ip::make_address("::1"));
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  const auto cipher = test_cipher();
  link->from_server(Bytes(5, 0));
  link->from_server(seal_to_client({ToClientMessages::Pong{3}}, cipher));
  std::array<std::uint8_t, shared::kMaxDatagramSize> buffer{};
  auto message = run(link->ctx, shared::receive_from_server(link->client, cipher, buffer));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, ToClientMessages{ToClientMessages::Pong{3}});
  // An IPv6 address is written in brackets before the port.
  const std::string from = "[::1]:" + std::to_string(link->server.local_endpoint().port());
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"Can't decode packet from " + from +
                                                                  ": Hit the end of buffer, expected more data"});
}

// Receiving never fails, but a task waiting on a socket that is closed or
// cancelled must end instead of waiting again forever.
TEST(TunnelReceive, EndsWhenTheWaitIsCancelled) {
  const auto cipher = test_cipher();
  Link link(asio::ip::make_address("127.0.0.1"));
  std::array<std::uint8_t, shared::kMaxDatagramSize> buffer{};
  bool ended = false;
  std::exception_ptr error;
  asio::co_spawn(link.ctx, shared::receive_from_server(link.client, cipher, buffer),
                 [&](std::exception_ptr e, ToClientMessages) {
                   ended = true;
                   error = e;
                 });
  // poll runs only the handlers that are ready, so the receive must still be waiting here.
  link.ctx.poll();
  ASSERT_FALSE(ended);
  // Cancelling makes the pending wait fail, and the coroutine must end with an exception rather
  // than wait again.
  link.client.cancel();
  link.ctx.restart();
  link.ctx.run_for(std::chrono::seconds(30));  // a bound against a hang, not a timing check
  ASSERT_TRUE(ended);
  EXPECT_TRUE(error != nullptr);
}

TEST(TunnelSend, OneDatagramPerMessage) {
  auto& logs = base::log::testing::CaptureLogger::install();
  const auto cipher = test_cipher();
  Link link(asio::ip::make_address("127.0.0.1"));
  const Bytes frame(1500, 0xAB);
  // The largest 32-bit echo value checks that the full range survives the round trip.
  const ToServerMessages messages[] = {
      {ToServerMessages::Ping{}}, {ToServerMessages::PongEcho{4294967295u}}, {EthernetFrame{frame}}};
  for (const auto& message : messages) {
    auto sent = run(link.ctx, shared::send_to_server(link.client, cipher, message));
    ASSERT_TRUE(sent.has_value());
    ASSERT_TRUE(sent->has_value()) << sent->error().debug();
    Bytes datagram = link.at_server();
    // sealed_size must predict exactly how many bytes go on the wire.
    EXPECT_EQ(datagram.size(), shared::sealed_size(message));
    auto opened = shared::open_message<ToServerMessages>(datagram, cipher);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, message);
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST(TunnelSend, FailureIsIoWithTheSystemError) {
  const auto cipher = test_cipher();
  Link link(asio::ip::make_address("127.0.0.1"));
  const Bytes too_large(70000, 0);  // beyond what one UDP datagram holds
  auto sent = run(link.ctx, shared::send_to_server(link.client, cipher, {EthernetFrame{too_large}}));
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->has_value());
  // A message larger than a UDP datagram makes the send fail with EMSGSIZE, carried as an I/O
  // error. Its display text includes the system error number.
  EXPECT_EQ(sent->error(), SharedError::io(platform::IoError::from_errno(EMSGSIZE)));
  EXPECT_NE(sent->error().display().find("(os error "), std::string::npos);
}

// A datagram socket whose peer's queue is full. Loopback UDP never pushes
// back on the sender, so a local datagram pair stands in for the socket.
TEST(TunnelSend, WouldBlockWaitsThenSendsWhole) {
  const auto cipher = test_cipher();
  asio::io_context ctx;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  udp::socket sender(ctx);
  // The UDP socket wraps one end of the pair so that send_to_server can take it.
  sender.assign(udp::v4(), fds[0]);
  asio::local::datagram_protocol::socket peer(ctx, asio::local::datagram_protocol(), fds[1]);

  const Bytes filler(64, 0xEE);
  int queued = 0;
  while (::send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT) >= 0) ++queued;
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_GT(queued, 0);

  std::optional<shared::SharedResult<void>> result;
  asio::co_spawn(ctx, shared::send_to_server(sender, cipher, {ToServerMessages::PongEcho{99}}),
                 [&](std::exception_ptr, shared::SharedResult<void> r) { result = r; });
  ctx.poll();
  EXPECT_FALSE(result.has_value()) << "the send should wait for room";

  Bytes buffer(2048);
  // Draining every filler datagram makes room, so the waiting send can finish.
  for (int i = 0; i < queued; ++i) ASSERT_EQ(peer.receive(asio::buffer(buffer)), filler.size());
  ctx.restart();
  ctx.run_for(std::chrono::seconds(30));  // a bound against a hang, not a timing check
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());

  const std::size_t n = peer.receive(asio::buffer(buffer));
  buffer.resize(n);
  // The sealed echo is 47 bytes, and it must arrive as one whole datagram.
  EXPECT_EQ(n, 47u);
  auto opened = shared::open_message<ToServerMessages>(buffer, cipher);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, ToServerMessages{ToServerMessages::PongEcho{99}});
}

}  // namespace

namespace {

// Datagrams of one size that lie one after the other leave in one
// segmented send and arrive as they were; with coalescing on, the receiver
// may get them together and splits them again.
TEST(UdpTransport, SegmentedSendsAndCoalescedReceivesCarryTheSameDatagrams) {
  Link link(asio::ip::make_address("127.0.0.1"));
  // Reports whether the server socket now coalesces. If it does not, each slot holds a single
  // datagram with a segment size of zero.
  const bool coalescing = shared::UdpTransport::enable_coalescing(link.server);
  Bytes storage;
  // Each datagram is filled with its own index, so order and boundaries can be checked. The four
  // 1200-byte datagrams share one size, and the shorter ones follow.
  const std::vector<std::size_t> sizes = {1200, 1200, 1200, 1200, 700, 90, 90};
  for (std::size_t i = 0; i < sizes.size(); ++i) storage.insert(storage.end(), sizes[i], static_cast<std::uint8_t>(i));
  std::vector<std::span<const std::uint8_t>> datagrams;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    datagrams.push_back(std::span(storage).subspan(at, size));
    at += size;
  }
  shared::UdpTransport sender(link.client, true);
  boost::system::error_code ec;
  // All seven datagrams are expected to go out in a single call.
  ASSERT_EQ(sender.try_send_many(datagrams, ec), sizes.size()) << ec.message();

  shared::UdpTransport receiver(link.server);
  Bytes buffer(shared::UdpTransport::kCoalescedBufferSize * 8);
  std::vector<shared::ReceivedDatagram> slots(8);
  std::vector<Bytes> received;
  while (received.size() < sizes.size()) {
    // Each slot gets its own kCoalescedBufferSize share of the buffer before every receive.
    for (std::size_t i = 0; i < slots.size(); ++i)
      slots[i].buffer = std::span(buffer).subspan(i * shared::UdpTransport::kCoalescedBufferSize,
                                                  shared::UdpTransport::kCoalescedBufferSize);
    const std::size_t n = receiver.try_receive_many(slots, ec);
    // With nothing waiting, the test blocks in poll for up to 30 s, then tries to receive again.
    if (shared::would_block(ec)) {
      pollfd ready{link.server.native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 30000), 1);  // a bound against a hang, not a timing check
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    for (std::size_t i = 0; i < n; ++i) {
      if (!coalescing) {
        EXPECT_EQ(slots[i].segment_size, 0u);
      }
      // Splits a slot's bytes into datagrams of segment_size, where the last may be shorter, or
      // treats them as one datagram when the size is zero. Each datagram is passed to the
      // function.
      shared::for_each_datagram(slots[i], shared::kMaxDatagramSize,
                                [&](std::span<std::uint8_t> d) { received.emplace_back(d.begin(), d.end()); });
    }
  }
  ASSERT_EQ(received.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(received[i], Bytes(sizes[i], static_cast<std::uint8_t>(i))) << i;
  }
}

// Three 12000-byte datagrams are each over the limit, so none of the run is delivered. On its own,
// a datagram of 10001 bytes is dropped while one of 10000 passes.
TEST(UdpTransport, OneDatagramOfARunTooLargeToOpenDropsTheRun) {
  std::vector<std::uint8_t> storage(3 * 12000, 1);
  shared::ReceivedDatagram slot{storage};
  slot.length = storage.size();
  slot.segment_size = 12000;
  std::size_t seen = 0;
  shared::for_each_datagram(slot, shared::kMaxDatagramSize, [&](std::span<std::uint8_t>) { ++seen; });
  EXPECT_EQ(seen, 0u);
  slot.segment_size = 0;
  slot.length = 10001;
  shared::for_each_datagram(slot, shared::kMaxDatagramSize, [&](std::span<std::uint8_t>) { ++seen; });
  EXPECT_EQ(seen, 0u);
  slot.length = 10000;
  shared::for_each_datagram(slot, shared::kMaxDatagramSize, [&](std::span<std::uint8_t>) { ++seen; });
  EXPECT_EQ(seen, 1u);
}

}  // namespace
