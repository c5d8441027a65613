// The frame pumps on an in-memory adapter and wire.

#include "tap_device/frame_pumps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "data_path_fakes.hpp"
#include "tcp_packets.hpp"

namespace {

using namespace std::chrono_literals;
using base::log::Level;
using fakes::Bytes;
using shared::ToClientMessages;
using shared::ToServerMessages;

// The pumps are templated on FrameDevice, and both the in-memory fake and the real TapFrames must
// satisfy it.
static_assert(client::FrameDevice<fakes::MemoryAdapter>);
static_assert(client::FrameDevice<client::TapFrames>);

const tap_windows::MacAddress kOwn{{0x00, 0xFF, 0x3A, 0x12, 0x34, 0x56}};
// This is passed to frames_to_server as the largest frame it accepts. The 2542-byte case below
// exceeds it.
constexpr std::size_t kMaxFrame = 1518;  // MTU 1500, header and one VLAN tag

// Both pumps and the test helpers use this same cipher, so anything one side seals the other side
// can open. The session id bytes run from 0xA0 up to 0xAF, and the key bytes are 0, 7, 14 and so
// on up to 105.
shared::SessionCipher test_cipher() {
  shared::SessionCipher c;
  for (std::size_t i = 0; i < 16; ++i) {
    c.session_id[i] = static_cast<std::uint8_t>(0xA0 + i);
    c.encryption_key[i] = static_cast<std::uint8_t>(i * 7);
  }
  return c;
}

// Passing own_source as false changes byte 11 to 0x01. The source then reads 00:FF:3A:12:34:01,
// which is the address in the warning checked below.
Bytes frame_of(std::size_t length, bool own_source = true, std::uint8_t fill = 0x5A) {
  Bytes f(length, fill);
  if (length >= 12) std::copy(kOwn.bytes.begin(), kOwn.bytes.end(), f.begin() + 6);
  if (length >= 12 && !own_source) f[11] = 0x01;  // a bridged station's frame
  return f;
}

// Dereferences the sealing result without checking it, so the helper assumes sealing succeeds.
Bytes sealed_to_client(const ToClientMessages& message) { return *shared::seal_message(message, test_cipher()); }
Bytes frame_datagram(const Bytes& frame) { return sealed_to_client({shared::EthernetFrame{frame}}); }

// The frames inside what the session sent.
std::vector<Bytes> sent_frames(const fakes::MemoryWire& wire) {
  // Opens every sent datagram as a ToServerMessages with the test cipher. A datagram that does not
  // open fails the test and is skipped, and std::get throws if the message holds something other
  // than an EthernetFrame.
  std::vector<Bytes> frames;
  for (auto datagram : wire.sent) {
    auto message = shared::open_message<ToServerMessages>(datagram, test_cipher());
    EXPECT_TRUE(message.has_value());
    if (!message) continue;
    const auto& f = std::get<shared::EthernetFrame>(message->value).frame;
    frames.emplace_back(f.begin(), f.end());
  }
  return frames;
}

// Counts captured records that match the level and begin with the prefix. The tests use it to
// check how many lines a log budget lets through.
std::size_t count_lines(const base::log::testing::CaptureLogger& logs, Level level, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    if (r.level == level && r.message.starts_with(prefix)) ++n;
  return n;
}

// One io_context drives the pumps and all the fakes. TearDown stops every pump that was started,
// then settles the context so the coroutines finish while the fakes they use still exist.
class FramePumps : public ::testing::Test {
 protected:
  void SetUp() override { logs = &base::log::testing::CaptureLogger::install(); }
  void TearDown() override {
    for (auto* task : {&to_server, &to_tap})
      if (*task) (*task)->stop();
    fakes::settle(ctx);
  }

  void start_to_server() {
    // The config holds the adapter's address, the maximum frame size and the cipher. The virtual
    // clock records the pump's backoff sleeps instead of really waiting.
    to_server.emplace(ctx, client::pumps::frames_to_server(adapter, wire, {kOwn, kMaxFrame, test_cipher()}, clock));
  }
  void start_to_tap() {
    // The shared ReceiveState is a fixture member so that tests can inspect state.accepted and
    // state.decode_failures afterwards.
    to_tap.emplace(ctx, client::pumps::datagrams_to_tap(wire, adapter, pong_tx, test_cipher(), state));
  }

  boost::asio::io_context ctx;
  fakes::MemoryAdapter adapter{ctx};
  fakes::MemoryWire wire{ctx};
  fakes::VirtualClock clock;
  shared::ReceiveState state;
  // No receiver unless a test makes one: a Pong would end the pump.
  runtime::Sender<std::uint32_t> pong_tx = runtime::unbounded_channel<std::uint32_t>().first;
  base::log::testing::CaptureLogger* logs = nullptr;
  std::optional<fakes::Task> to_server;
  std::optional<fakes::Task> to_tap;
};

TEST_F(FramePumps, OnlyTheAdaptersOwnWholeFramesTravel) {
  struct Case {
    std::string name;
    Bytes frame;
    bool travels;
  };
  // The 2542-byte frame is larger than the 1518-byte read buffer. It must fail as a read and must
  // never be sent in a cut-down form.
  const std::vector<Case> cases = {
      {"11 bytes: too short", frame_of(11), false},
      {"12 bytes, own source", frame_of(12), true},
      {"another station's source", frame_of(60, false), false},
      {"full size 1514 bytes", frame_of(1514, true, 0x11), true},
      {"1518 bytes with a VLAN tag", frame_of(1518, true, 0x22), true},
      {"2542 bytes: longer than the read buffer", frame_of(2542, true, 0x33), false},
  };
  // The pump starts before any frame is handed out, so every frame reaches it through a read.
  start_to_server();
  std::vector<Bytes> expected;
  for (const auto& c : cases) {
    adapter.hand_out(c.frame);
    if (c.travels) expected.push_back(c.frame);
  }
  fakes::settle(ctx);
  EXPECT_EQ(sent_frames(wire), expected);
  EXPECT_TRUE(logs->contains(Level::Debug, "client", "Only 11 bytes read from TAP, ignoring"));
  EXPECT_TRUE(logs->contains(Level::Warn, "client", "Not device source mac? 00:FF:3A:12:34:01"));
  // The long frame is a failed read, not a frame cut to the buffer.
  EXPECT_TRUE(
      logs->contains(Level::Error, "client", "Can't read from TAP: More data is available. (os error -2147024662)"));
  // All three kinds of rejection leave the pump running.
  EXPECT_FALSE(to_server->ended());
}

TEST_F(FramePumps, FramesReadWhileTheSocketIsFullGoOutInOrderOnceItHasRoom) {
  start_to_server();
  wire.block_sends();
  std::vector<Bytes> frames;
  // 3 * kDefaultBatch + 5 frames pile up while sends are blocked, which is more than three full
  // batches.
  for (std::size_t i = 0; i < 3 * client::pumps::kDefaultBatch + 5; ++i) {
    frames.push_back(frame_of(100 + i));
    adapter.hand_out(frames.back());
  }
  fakes::settle(ctx);
  // While sends are blocked, nothing reaches the wire.
  EXPECT_TRUE(wire.sent.empty());
  wire.unblock_sends();
  fakes::settle(ctx);
  // Once sends are unblocked, every frame goes out in read order, and none is lost or reordered.
  EXPECT_EQ(sent_frames(wire), frames);
  EXPECT_TRUE(logs->messages(Level::Error).empty());
}

TEST_F(FramePumps, SendFailuresDropTheirFramesAndAreLoggedWithinABudget) {
  start_to_server();
  wire.fail_sends(ENETUNREACH);
  // A thousand frames each fail to send, yet the log budget allows only 5 error lines.
  for (int i = 0; i < 1000; ++i) adapter.hand_out(frame_of(200));
  fakes::settle(ctx);
  EXPECT_TRUE(wire.sent.empty());
  EXPECT_EQ(count_lines(*logs, Level::Error, "Failed to send ethernet frame message to server: "), 5u);
  // The first error line carries the display form of the errno.
  EXPECT_EQ(logs->messages(Level::Error).front(),
            "Failed to send ethernet frame message to server: " + platform::IoError::from_errno(ENETUNREACH).display());
  // The network comes back: frames travel again.
  wire.heal_sends();
  adapter.hand_out(frame_of(300));
  fakes::settle(ctx);
  // Only the new frame appears, so frames whose send failed are dropped and are not retried after
  // healing.
  EXPECT_EQ(sent_frames(wire), std::vector<Bytes>{frame_of(300)});
}

TEST_F(FramePumps, AnAdapterWhoseInterfaceIsGoneEndsThePumpAfterOneLine) {
  start_to_server();
  adapter.hand_out(frame_of(64));
  fakes::settle(ctx);
  const std::size_t reads_before = adapter.reads;
  // EBADFD is the read error that ends the pump.
  adapter.fail_every_read(EBADFD);
  fakes::settle(ctx);
  EXPECT_TRUE(to_server->ended());
  EXPECT_EQ(sent_frames(wire), std::vector<Bytes>{frame_of(64)});
  EXPECT_EQ(count_lines(*logs, Level::Error, "Can't read from TAP: "), 1u);
  // The pump makes exactly one read after the failure starts. It stops at once and does not retry.
  EXPECT_EQ(adapter.reads, reads_before + 1);
}

TEST_F(FramePumps, RepeatedReadFailuresBackOffAndStayWithinTheLogBudget) {
  start_to_server();
  // The queue is 20 failures, then a frame, then 2 failures: 22 failures in all, of which 5 are
  // logged.
  for (int i = 0; i < 20; ++i) adapter.fail_read(EIO);
  adapter.hand_out(frame_of(64));
  adapter.fail_read(EIO);
  adapter.fail_read(EIO);
  fakes::settle(ctx);
  EXPECT_FALSE(to_server->ended());
  EXPECT_EQ(sent_frames(wire), std::vector<Bytes>{frame_of(64)});
  EXPECT_EQ(count_lines(*logs, Level::Error, "Can't read from TAP: "), 5u);
  // No pause after a single failure, then 1 ms doubling to 1 s; a frame
  // read in between starts over.
  std::vector<client::SessionClock::duration> expected;
  // The k-th failure in a row sleeps read_backoff(k), and the first failure sleeps nothing. The
  // 20-failure run therefore records 19 sleeps, for k from 2 to 20.
  for (unsigned k = 2; k <= 20; ++k) expected.push_back(client::pumps::read_backoff(k));
  // The frame resets the count, so the second of the two later failures sleeps 1 ms again.
  expected.push_back(1ms);
  EXPECT_EQ(clock.sleeps, expected);
  // expected[1] is read_backoff(3), which is 2 ms. The doubling is capped at 1000 ms, already
  // reached at k = 12 and still 1000 ms at k = 40.
  EXPECT_EQ(expected[1], 2ms);
  EXPECT_EQ(client::pumps::read_backoff(12), 1000ms);
  EXPECT_EQ(client::pumps::read_backoff(40), 1000ms);
}

TEST_F(FramePumps, StopReachesAPumpThatIsNeverMadeToWait) {
  start_to_server();
  // An adapter that always has a frame.
  for (std::size_t i = 0; i < 10 * client::pumps::kPerTurn; ++i) adapter.hand_out(frame_of(80));
  // poll_one runs a single handler, which here is the pump's first turn.
  ctx.poll_one();  // the pump has run its first turn
  const std::size_t at_stop = wire.sent.size();
  EXPECT_GT(at_stop, 0u);
  to_server->stop();
  fakes::settle(ctx);
  EXPECT_TRUE(to_server->ended());
  // The stop is delivered through the context, so one more turn may pass.
  EXPECT_LE(wire.sent.size(), at_stop + 2 * client::pumps::kPerTurn);
}

TEST_F(FramePumps, ServerFramesAreWrittenWholeAndPongsGoToThePingCycles) {
  auto [tx, rx] = runtime::unbounded_channel<std::uint32_t>();
  // pong_tx becomes the only sender once the local tx is dropped, and rx stays open here so that
  // Pongs are forwarded.
  pong_tx = tx;
  { auto gone = std::move(tx); }
  start_to_tap();
  const Bytes own_frame = frame_of(1514);
  const Bytes short_frame = frame_of(5);
  wire.from_server(frame_datagram(own_frame));
  // The Pong carries the largest uint32 value, which must be forwarded unchanged.
  wire.from_server(sealed_to_client({ToClientMessages::Pong{4294967295u}}));
  wire.from_server(frame_datagram(short_frame));
  wire.from_server(sealed_to_client({ToClientMessages::Pong{7}}));
  wire.from_server(sealed_to_client({ToClientMessages::Pong{7}}));
  fakes::settle(ctx);
  // Written as they came, even the adapter's own address and a short frame.
  EXPECT_EQ(adapter.written, (std::vector<Bytes>{own_frame, short_frame}));
  std::vector<std::uint32_t> pongs;
  while (auto v = rx.try_recv()) pongs.push_back(*v);
  EXPECT_EQ(pongs, (std::vector<std::uint32_t>{4294967295u, 7, 7}));

  // A full adapter holds the pump until it has room.
  adapter.block_writes(3);
  wire.from_server(frame_datagram(frame_of(70)));
  fakes::settle(ctx);
  EXPECT_EQ(adapter.written.size(), 2u);
  adapter.unblock_writes();
  fakes::settle(ctx);
  EXPECT_EQ(adapter.written.back(), frame_of(70));

  // Once the ping cycles' receiver is gone, the next Pong ends the pump.
  { auto gone = std::move(rx); }
  wire.from_server(frame_datagram(frame_of(90)));
  wire.from_server(sealed_to_client({ToClientMessages::Pong{1}}));
  fakes::settle(ctx);
  EXPECT_TRUE(to_tap->ended());
  // The frame that arrived before the ending Pong was still written, and the pump's end produced
  // no log lines.
  EXPECT_EQ(adapter.written.back(), frame_of(90));
  EXPECT_TRUE(logs->records().empty());
}

TEST_F(FramePumps, DatagramsHandedOverTogetherAreEachOpened) {
  start_to_tap();
  std::vector<Bytes> run;
  for (std::size_t i = 0; i < 3; ++i) run.push_back(frame_datagram(frame_of(200, true, static_cast<std::uint8_t>(i))));
  run.push_back(frame_datagram(frame_of(150)));  // the shorter last one
  // All four datagrams arrive in one receive. Each is opened and written separately, and the order
  // is kept.
  wire.run_from_server(run);
  fakes::settle(ctx);
  EXPECT_EQ(adapter.written, (std::vector<Bytes>{frame_of(200, true, 0), frame_of(200, true, 1), frame_of(200, true, 2),
                                                 frame_of(150)}));
}

// Receives that bring many datagrams each: the first frames reach the
// adapter before the rest are opened, and all arrive in order.
TEST_F(FramePumps, FramesOfALargeReceiveGoOutBeforeAllOfItIsOpened) {
  // 4 runs of 40 datagrams are queued before the pump starts, 160 datagrams in all, and each frame
  // has its own fill byte.
  constexpr std::size_t kRuns = 4, kPerRun = 40;
  std::vector<Bytes> expected;
  for (std::size_t r = 0; r < kRuns; ++r) {
    std::vector<Bytes> run;
    for (std::size_t i = 0; i < kPerRun; ++i) {
      expected.push_back(frame_of(200, true, static_cast<std::uint8_t>(r * kPerRun + i)));
      run.push_back(frame_datagram(expected.back()));
    }
    wire.run_from_server(run);
  }
  start_to_tap();
  // Runs one handler at a time until the first frame is written, or until no handler is left to
  // run.
  while (adapter.written.empty() && ctx.poll_one() > 0) {
  }
  ASSERT_FALSE(adapter.written.empty());
  // When the first frame is written, fewer than 160 datagrams have been accepted, so opening and
  // writing take turns rather than all datagrams being opened first.
  EXPECT_LT(state.accepted.size(), kRuns * kPerRun);
  fakes::settle(ctx);
  EXPECT_EQ(adapter.written, expected);
}

// Each of the 40 datagrams arrives twice, and only one copy of each is written.
TEST_F(FramePumps, ReplayedAndDuplicatedDatagramsAreDroppedUnopened) {
  start_to_tap();
  std::vector<Bytes> captured;
  for (std::size_t i = 0; i < 40; ++i) captured.push_back(frame_datagram(frame_of(100 + i)));
  for (const auto& d : captured) {
    wire.from_server(d);
    wire.from_server(d);  // a duplicate made by the network
  }
  fakes::settle(ctx);
  EXPECT_EQ(adapter.written.size(), 40u);
  // The same 40, re-sent over and over from a spoofed source.
  for (int round = 0; round < 250; ++round)
    for (const auto& d : captured) wire.from_server(d);
  fakes::settle(ctx);
  EXPECT_EQ(adapter.written.size(), 40u);
  EXPECT_TRUE(logs->records().empty());
  // A fresh datagram with the same content is a new one.
  wire.from_server(frame_datagram(frame_of(100)));
  fakes::settle(ctx);
  EXPECT_EQ(adapter.written.size(), 41u);
}

TEST_F(FramePumps, UndecodableDatagramsAreLoggedWithinABudget) {
  start_to_tap();
  auto foreign = test_cipher();
  // Flipping one bit of the session id makes a cipher whose sealed messages this pump cannot open.
  foreign.session_id[0] ^= 1;
  for (int i = 0; i < 10000; ++i) wire.from_server(Bytes(40, static_cast<std::uint8_t>(i)));
  const ToClientMessages pong{ToClientMessages::Pong{1}};
  for (int i = 0; i < 100; ++i) wire.from_server(*shared::seal_message(pong, foreign));
  wire.from_server(Bytes(20000, 0));  // too large to receive: dropped unlogged
  wire.from_server(frame_datagram(frame_of(64)));
  fakes::settle(ctx);
  // 10000 garbage datagrams plus 100 foreign Pongs make 10100 failures, of which 5 are logged. The
  // address in the line is the fake wire's peer.
  EXPECT_EQ(count_lines(*logs, Level::Error, "Can't decode packet from 198.18.0.1:5000: "), 5u);
  EXPECT_EQ(adapter.written, std::vector<Bytes>{frame_of(64)});
  // 10100 failures minus the 5 logged gives 10095 suppressed. The oversized datagram is not
  // counted among them.
  EXPECT_EQ(state.decode_failures.suppressed(), 10095u);
  // Decode failures are logged under the "shared" target, not under "client".
  for (const auto& r : logs->records()) EXPECT_EQ(r.target, "shared");
}

TEST_F(FramePumps, FailedAdapterWritesAreLoggedWithinABudgetAndPongsStillPass) {
  auto [tx, rx] = runtime::unbounded_channel<std::uint32_t>();
  pong_tx = tx;
  { auto gone = std::move(tx); }
  start_to_tap();
  // Unlike a read, a write failing with EBADFD does not end this pump.
  adapter.fail_every_write(EBADFD);
  for (int i = 0; i < 500; ++i) wire.from_server(frame_datagram(frame_of(64)));
  wire.from_server(sealed_to_client({ToClientMessages::Pong{3}}));
  fakes::settle(ctx);
  EXPECT_EQ(count_lines(*logs, Level::Error, "Can't write to TAP with error: "), 5u);
  // The Pong queued behind 500 failed writes is still forwarded.
  EXPECT_EQ(rx.try_recv().value_or(0), 3u);
  EXPECT_FALSE(to_tap->ended());
}

TEST_F(FramePumps, StopReachesAReceivingPumpWhileDatagramsKeepArriving) {
  start_to_tap();
  wire.endless_from_server([&] { return frame_datagram(frame_of(64)); });
  // Three poll_one calls start the pump receiving before the stop request.
  for (int i = 0; i < 3; ++i) ctx.poll_one();
  const std::size_t at_stop = wire.received;
  to_tap->stop();
  fakes::settle(ctx);
  EXPECT_TRUE(to_tap->ended());
  // Even though datagrams keep arriving, the pump ends within two more turns of receives.
  EXPECT_LE(wire.received, at_stop + 2 * client::pumps::kPerTurn);
}

// ---- An adapter with offloads ----

namespace offload_tests {

using namespace tcp_packets;
using shared::offload::VirtioNetHeader;

// A TCP packet from the adapter's own address.
Bytes own_packet(PacketSpec spec) {
  // make_packet's bytes 6 to 11 are replaced with the adapter's address, so the frame check lets
  // the packet through.
  Bytes p = make_packet(spec);
  std::copy(kOwn.bytes.begin(), kOwn.bytes.end(), p.begin() + 6);
  return p;
}

// Serializes the offload header into its kHeaderSize bytes. The tests write 10 zero bytes for an
// empty header.
Bytes header_bytes(const VirtioNetHeader& h) {
  Bytes b(shared::offload::kHeaderSize);
  shared::offload::write_header(h, std::span(b).first<shared::offload::kHeaderSize>());
  return b;
}

class OffloadPumps : public FramePumps {
 protected:
  void start_offload_to_server() {
    // The maximum frame size is 1414, which is what limits the segment size in these tests.
    offload_to_server.emplace(
        ctx, client::pumps::frames_to_server(offload_adapter, wire, {kOwn, 1414, test_cipher()}, clock));
  }
  void start_offload_to_tap() {
    offload_to_tap.emplace(ctx, client::pumps::datagrams_to_tap(wire, offload_adapter, pong_tx, test_cipher(), state));
  }
  void TearDown() override {
    // The offload tasks are stopped before the base TearDown settles the shared context.
    for (auto* task : {&offload_to_server, &offload_to_tap})
      if (*task) (*task)->stop();
    FramePumps::TearDown();
  }

  fakes::MemoryOffloadAdapter offload_adapter{ctx};
  std::optional<fakes::Task> offload_to_server;
  std::optional<fakes::Task> offload_to_tap;
};

// Only a device that has the offload interface satisfies OffloadFrameDevice, so the pump takes the
// offload path only for MemoryOffloadAdapter.
static_assert(client::pumps::OffloadFrameDevice<fakes::MemoryOffloadAdapter>);
static_assert(!client::pumps::OffloadFrameDevice<fakes::MemoryAdapter>);

TEST_F(OffloadPumps, LargePacketsLeaveAsOrdinaryFramesOfTheMtu) {
  start_offload_to_server();
  const PacketSpec spec{.flags = kAck | kPsh, .payload = 10000, .options = 12};
  offload_adapter.hand_out(header_bytes(tso(spec, 1348)), own_packet(spec));
  // A plain frame behind an empty header, and an ARP request.
  offload_adapter.hand_out(Bytes(10, 0), own_packet({.payload = 10}));
  offload_adapter.hand_out(Bytes(10, 0), frame_of(42));
  fakes::settle(ctx);
  const auto frames = sent_frames(wire);
  // 10000 bytes cut into 1348-byte segments gives 7 full ones plus one of 564 bytes, 8 frames,
  // followed by the 2 plain frames.
  ASSERT_EQ(frames.size(), 8u + 2u);  // 10000 bytes in 1348-byte segments
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_LE(frames[i].size(), 1414u);
    EXPECT_TRUE(tcp_checksum_ok(frames[i])) << i;
    // Byte 38 is read as the TCP sequence number. Each segment's number is 1348 more than the
    // last, starting at 1000.
    EXPECT_EQ(be32(frames[i], 38), 1000 + i * 1348) << i;
  }
  EXPECT_EQ(frames[8], own_packet({.payload = 10}));
  EXPECT_EQ(frames[9], frame_of(42));
  EXPECT_TRUE(logs->records().empty());
}

TEST_F(OffloadPumps, PacketsThatCannotBeCutAreFailedReads) {
  start_offload_to_server();
  const PacketSpec spec{.payload = 3000};
  // A 1460-byte segment plus the headers would exceed 1414, so this packet fails as a read.
  offload_adapter.hand_out(header_bytes(tso(spec, 1460)), own_packet(spec));  // segments over the MTU
  auto udp = make_packet({.protocol = 17});
  // A UDP packet behind a segmentation header cannot be cut, and this gives the "not TCP" error.
  offload_adapter.hand_out(header_bytes(tso(spec, 1348)), udp);
  offload_adapter.hand_out(Bytes(4, 0), {});  // shorter than a header
  offload_adapter.hand_out(Bytes(10, 0), own_packet({.payload = 64}));
  fakes::settle(ctx);
  // Of the four reads, only the plain 64-byte packet is sent.
  EXPECT_EQ(sent_frames(wire), std::vector<Bytes>{own_packet({.payload = 64})});
  EXPECT_TRUE(
      logs->contains(Level::Error, "client", "Can't read from TAP: More data is available. (os error -2147024662)"));
  EXPECT_TRUE(
      logs->contains(Level::Error, "client", "Can't read from TAP: segmentation asked for a packet that is not TCP"));
  EXPECT_TRUE(logs->contains(Level::Debug, "client", "Only 4 bytes read from TAP, ignoring"));
}

TEST_F(OffloadPumps, SegmentsOfAFlowAreWrittenAsOnePacket) {
  start_offload_to_tap();
  const PacketSpec spec{.payload = 4 * 1348};
  const Bytes packet = make_packet(spec);
  Bytes copy = packet;
  // The test cuts the packet itself, using a copy and the same 1414-byte limit, and sends the four
  // segments as the server would.
  auto cut = shared::offload::Segmenter::start(tso(spec, 1348), copy, 1414);
  ASSERT_TRUE(cut.has_value());
  Bytes out(1414);
  for (std::size_t i = 0; i < cut->count(); ++i) {
    auto f = cut->frame(i, out);
    wire.from_server(frame_datagram(Bytes(f.begin(), f.end())));
  }
  wire.from_server(frame_datagram(frame_of(42)));
  fakes::settle(ctx);
  ASSERT_EQ(offload_adapter.written.size(), 2u);
  const auto& joined = offload_adapter.written[0];
  const auto header = shared::offload::read_header(std::span(joined).first<shared::offload::kHeaderSize>());
  // The four segments come out as one packet. Its header asks for TCP over IPv4 segmentation at
  // the original 1348-byte size.
  EXPECT_EQ(header.gso_type, VirtioNetHeader::kGsoTcpV4);
  EXPECT_EQ(header.gso_size, 1348);
  // The joined packet is the 10-byte header followed by the whole original packet.
  EXPECT_EQ(joined.size(), 10 + packet.size());
  // Written as it came, behind an empty header.
  Bytes plain(10, 0);
  const Bytes arp = frame_of(42);
  plain.insert(plain.end(), arp.begin(), arp.end());
  EXPECT_EQ(offload_adapter.written[1], plain);
}

}  // namespace offload_tests

}  // namespace
