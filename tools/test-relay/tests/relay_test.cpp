/*
 * Tests Relay end to end with real sealing. RecordingOutbox captures each committed datagram
 * together with its destination port. Helpers build ciphers from one byte and IPv4 endpoints that
 * differ only by port, and say() seals a client message and hands it to the relay. The tests cover
 * fresh pongs, the silent and dropping modes, MAC-based forwarding inside a room, counting of
 * rejected datagrams, and the command-line and sessions-text parsers.
 */
#include "relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using shared::SessionCipher;
using shared::ToClientMessages;
using shared::ToServerMessages;

// The session id is 16 copies of n and the key is 16 copies of 0xA0+n, so distinct n gives
// distinct sessions. cipher(9) matches none of three_sessions().
SessionCipher cipher(std::uint8_t n) {
  SessionCipher c;
  c.session_id.fill(n);
  c.encryption_key.fill(static_cast<std::uint8_t>(0xA0 + n));
  return c;
}

// Every endpoint shares one address, so the port alone tells members apart in the assertions.
test_relay::Endpoint endpoint(std::uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(0xC6120001);  // 198.18.0.1
  test_relay::Endpoint e;
  std::memcpy(&e.address, &v4, sizeof v4);
  e.length = sizeof v4;
  return e;
}

std::uint16_t port_of(const test_relay::Endpoint& e) {
  sockaddr_in v4;
  std::memcpy(&v4, &e.address, sizeof v4);
  return ntohs(v4.sin_port);
}

struct Sent {
  std::vector<std::uint8_t> bytes;
  std::uint16_t port;
};

class RecordingOutbox final : public test_relay::Outbox {
 public:
  // The same buffer is returned every time, so commit copies out its first `length` bytes before
  // the next send reuses it.
  std::span<std::uint8_t> next_buffer() override { return buffer_; }
  void commit(std::size_t length, const test_relay::Endpoint& to) override {
    sent.push_back(
        {std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<long>(length)), port_of(to)});
  }
  std::vector<Sent> sent;

 private:
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(shared::kMaxDatagramSize);
};

std::vector<std::uint8_t> sealed(const ToServerMessages& message, const SessionCipher& c) {
  auto bytes = shared::seal_message(message, c);
  EXPECT_TRUE(bytes.has_value());
  // A sealing failure is recorded as a test failure, and the empty vector is still handed to the
  // relay.
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Both MACs are 02:00:00:00:00:xx, with the group bit clear, so they are unicast and learnable.
// Bytes 12–13 stay 0x5A, and from byte 14 each byte holds its own index modulo 256.
std::vector<std::uint8_t> frame(std::uint8_t dst_last, std::uint8_t src_last, std::size_t length) {
  std::vector<std::uint8_t> f(length, 0x5A);
  const std::uint8_t dst[6] = {0x02, 0, 0, 0, 0, dst_last};
  const std::uint8_t src[6] = {0x02, 0, 0, 0, 0, src_last};
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  for (std::size_t i = 14; i < length; ++i) f[i] = static_cast<std::uint8_t>(i);
  return f;
}

// Sessions 1 and 2 share room "r", session 3 is alone in room "s".
test_relay::Options three_sessions() {
  test_relay::Options options;
  options.sessions = {{cipher(1), "r"}, {cipher(2), "r"}, {cipher(3), "s"}};
  return options;
}

void say(test_relay::Relay& relay, RecordingOutbox& out, const ToServerMessages& m, std::uint8_t session,
         std::uint16_t port) {
  auto bytes = sealed(m, cipher(session));
  relay.handle(bytes, endpoint(port), out);
}

// Three Pings from session 1 must each come back to port 4001 as Pongs. adjacent_find with
// not_equal_to finds the first differing neighbours, so the check passes unless all three values
// are equal.
TEST(TestRelay, AnswersEveryPingWithAFreshPong) {
  test_relay::Relay relay(three_sessions(), 42);
  RecordingOutbox out;
  for (int i = 0; i < 3; ++i) say(relay, out, ToServerMessages{ToServerMessages::Ping{}}, 1, 4001);
  ASSERT_EQ(out.sent.size(), 3u);
  std::vector<std::uint32_t> values;
  for (auto& s : out.sent) {
    EXPECT_EQ(s.port, 4001);
    auto opened = shared::open_to_client_message(s.bytes, cipher(1));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    const auto* pong = std::get_if<ToClientMessages::Pong>(&opened->value);
    ASSERT_NE(pong, nullptr);
    values.push_back(pong->value);
  }
  ASSERT_EQ(values.size(), 3u);
  EXPECT_NE(std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()), values.end())
      << "three pongs with one value";
}

// With drop_share 1.0 the threshold is 2^32, above every random value, so the Ping is dropped.
// With answer_pings false it is opened and counted but not answered.
TEST(TestRelay, SilentAndDroppingModes) {
  auto silent = three_sessions();
  silent.answer_pings = false;
  auto dropping = three_sessions();
  dropping.drop_share = 1.0;
  for (const auto& options : {silent, dropping}) {
    test_relay::Relay relay(options, 7);
    RecordingOutbox out;
    say(relay, out, ToServerMessages{ToServerMessages::Ping{}}, 1, 4001);
    EXPECT_TRUE(out.sent.empty());
  }
}

TEST(TestRelay, ForwardsFramesInsideTheRoomByLearntMac) {
  test_relay::Relay relay(three_sessions(), 1);
  RecordingOutbox out;
  // Every member makes itself known first.
  for (std::uint8_t s = 1; s <= 3; ++s)
    say(relay, out, ToServerMessages{ToServerMessages::PongEcho{5}}, s, static_cast<std::uint16_t>(4000 + s));
  ASSERT_TRUE(out.sent.empty());

  // Broadcast from 1: to 2 only (3 is in another room), whole at full size.
  auto broadcast = frame(0xFF, 1, 1514);
  std::fill_n(broadcast.begin(), 6, 0xFF);
  // This broadcast also teaches room "r" that 02:00:00:00:00:01 belongs to session 1.
  say(relay, out, ToServerMessages{shared::EthernetFrame{broadcast}}, 1, 4001);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].port, 4002);
  auto opened = shared::open_to_client_message(out.sent[0].bytes, cipher(2));
  ASSERT_TRUE(opened.has_value());
  const auto* got = std::get_if<shared::EthernetFrame>(&opened->value);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(std::equal(got->frame.begin(), got->frame.end(), broadcast.begin(), broadcast.end()));

  // Unknown unicast from 2 to 1's MAC goes to 1 (learnt from the broadcast).
  out.sent.clear();
  say(relay, out, ToServerMessages{shared::EthernetFrame{frame(1, 2, 60)}}, 2, 4002);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].port, 4001);

  // A frame to a MAC nobody has shown goes to all others of the room.
  out.sent.clear();
  // MAC ...:09 was never a source, so the frame floods; the room's only other member is session 2.
  say(relay, out, ToServerMessages{shared::EthernetFrame{frame(9, 1, 60)}}, 1, 4001);
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].port, 4002);
}

TEST(TestRelay, IgnoresForeignAndDamagedDatagrams) {
  test_relay::Relay relay(three_sessions(), 1);
  RecordingOutbox out;
  // The three rejections are an unknown session id, a valid session with its last byte flipped so
  // it fails to open, and a five-byte datagram. All three count as unopened.
  auto foreign = sealed(ToServerMessages{ToServerMessages::Ping{}}, cipher(9));
  relay.handle(foreign, endpoint(4009), out);
  auto damaged = sealed(ToServerMessages{ToServerMessages::Ping{}}, cipher(1));
  damaged.back() ^= 1;
  relay.handle(damaged, endpoint(4001), out);
  std::vector<std::uint8_t> tiny(5, 1);
  relay.handle(tiny, endpoint(4001), out);
  EXPECT_TRUE(out.sent.empty());
  EXPECT_EQ(relay.counters().unopened, 3u);
}

TEST(TestRelayOptions, ParsesSessionsAndRejectsBadInput) {
  // The key's last two hex digits are 0f, which the check on encryption_key[15] expects.
  const std::string id(32, 'a'), key = "000102030405060708090a0b0c0d0e0f";
  const std::string session = id + ":" + key + ":room1";
  std::vector<std::string_view> good = {"--listen",  "198.18.0.1:6000", "--session", session,
                                        "--no-pong", "--drop",          "0.25",      "--verbose"};
  auto options = test_relay::parse_command_line(good);
  ASSERT_TRUE(options.has_value()) << options.error();
  EXPECT_EQ(options->listen, "198.18.0.1:6000");
  ASSERT_EQ(options->sessions.size(), 1u);
  EXPECT_EQ(options->sessions[0].cipher.encryption_key[15], 0x0F);
  EXPECT_EQ(options->sessions[0].room, "room1");
  EXPECT_FALSE(options->answer_pings);
  EXPECT_DOUBLE_EQ(options->drop_share, 0.25);

  const std::string short_id = std::string(31, 'a') + ":" + key + ":r";
  const std::string bad_hex = std::string(31, 'a') + "g:" + key + ":r";
  const std::string no_room = id + ":" + key + ":";
  // Each of these fails a different check: 31 id digits, a non-hex 'g', an empty room, a share
  // above 1, --drop without a value, an unknown flag, and the same session id given twice.
  const std::vector<std::vector<std::string_view>> bad = {
      {"--session", short_id},
      {"--session", bad_hex},
      {"--session", no_room},
      {"--drop", "1.5"},
      {"--drop"},
      {"--bogus"},
      {"--session", session, "--session", session},
  };
  for (const auto& args : bad) EXPECT_FALSE(test_relay::parse_command_line(args).has_value()) << args[0];

  // Covers a comment line, a blank line and a tab separator. The second line swaps the id and key,
  // which stays valid and gives a different session id.
  auto file = test_relay::parse_sessions_text("# members\n" + id + " " + key + " r\n\n" + key + "\t" + id + " r\n");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->size(), 2u);
  auto bad_file = test_relay::parse_sessions_text(id + " " + key + "\n");
  ASSERT_FALSE(bad_file.has_value());
  EXPECT_NE(bad_file.error().find("line 1"), std::string::npos);
}

}  // namespace
