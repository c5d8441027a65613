/*
 * Tests the codec between the app and the service. A table of payloads is decoded with
 * `decode_to_service_message` or `decode_to_app_message` and compared as text through `describe`.
 * Rows marked canonical are also re-encoded and must give back the same bytes. Other tests build a
 * `StartVpn` value and check its exact encoding, check that an IPv6 server address loses its flow
 * label and scope id, follow a sender end handed over in `SetToServiceSender`, and check which
 * attached channel ends a decode closes.
 */
#include "ipc/app_messages.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using codec::ErrorKind;
using testing::peer_closed;

// Joins the parts in the given order; an empty part adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives `n` bytes counting up from `first`, so `counting(0x20, 16)` is 0x20 through 0x2F; the cast
// wraps past 0xFF.
Bytes counting(std::uint8_t first, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// session_id 00..0F, encryption_key 10..1F.
const Bytes kCipherBytes = counting(0x00, 32);
const Bytes kIpMask = {0x0A, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x00};

// StartVpn with the given server-address and speed-limit bytes.
Bytes start_vpn(const Bytes& server, const Bytes& speed) {
  // Variant index 1 selects StartVpn, and the fields follow in order: server address, ip and mask,
  // the 32 cipher bytes, then the speed as a varint.
  return concat({{0x01}, server, kIpMask, kCipherBytes, speed});
}

// IPv6 bytes are printed as one run of hex with no separators, so the whole address can be checked
// in one string.
std::string describe_address(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<SocketAddressV4>(&address)) {
    return fmt::format("{}:{}", fmt::join(v4->ip, "."), v4->port);
  }
  const auto& v6 = std::get<SocketAddressV6>(address);
  return fmt::format("[{:02x}]:{} flow {} scope {}", fmt::join(v6.ip, ""), v6.port, v6.flow_info, v6.scope_id);
}

// Every field goes into a single string, so one comparison checks the variant, each field, or the
// error kind.
std::string describe(const std::expected<ToServiceMessages, SerializationError>& r) {
  if (!r) return "error " + std::string(codec::error_name(r.error().kind));
  if (const auto* m = std::get_if<ToServiceMessages::CreateOrOpenTap>(&r->value)) {
    return fmt::format("CreateOrOpenTap({})", m->reply_with_mac_address);
  }
  if (const auto* m = std::get_if<ToServiceMessages::StartVpn>(&r->value)) {
    const auto& p = m->parameters;
    return fmt::format("StartVpn({} ip {} mask {} id {:02x} key {:02x} speed {})", describe_address(p.server_address),
                       fmt::join(p.ip_address, "."), fmt::join(p.ip_mask, "."),
                       fmt::join(p.session_cipher.session_id, ""), fmt::join(p.session_cipher.encryption_key, ""),
                       p.speed_limit_bits_per_second);
  }
  return "Shutdown";
}

std::string describe(const std::expected<ToAppMessages, SerializationError>& r) {
  if (!r) return "error " + std::string(codec::error_name(r.error().kind));
  if (std::holds_alternative<ToAppMessages::SetToServiceSender>(r->value)) return "SetToServiceSender";
  if (const auto* m = std::get_if<ToAppMessages::TapMacAddress>(&r->value)) {
    return "TapMacAddress(" + m->mac_address.to_string() + ")";
  }
  if (std::holds_alternative<ToAppMessages::StatusReportFirsPingSucceed>(r->value)) {
    return "StatusReportFirsPingSucceed";
  }
  return "StatusReportVpnPingFailed";
}

// The text `describe` prints for the ip, mask and cipher bytes that every StartVpn row shares.
const std::string kParams =
    "ip 10.0.0.2 mask 255.255.255.0 id 000102030405060708090a0b0c0d0e0f "
    "key 101112131415161718191a1b1c1d1e1f";

enum class To { Service, App };

// One row of the byte table: the payload, which decoder gets it, and the expected `describe` text.
struct Case {
  const char* name;
  To to;
  Bytes payload;
  std::string decoded;     // describe() of the result
  bool canonical = false;  // re-encoding the value gives `payload` back
  // The number of new sender ends attached to the message, in order; an index in the payload picks
  // among them.
  int attached_senders = 0;
};

TEST(AppMessages, ByteTable) {
  // 0x00 selects V4, the next four bytes are the address, and the port varint C0 B8 02 is 0x40 +
  // 0x38·128 + 2·16384 = 40000.
  const Bytes v4_server = {0x00, 0xCB, 0x00, 0x71, 0x05, 0xC0, 0xB8, 0x02};  // 203.0.113.5:40000
  const Bytes v6_server = concat({{0x01}, counting(0x20, 16), {0xC0, 0xB8, 0x02}});
  // Varint C0 84 3D is 0x40 + 0x04·128 + 0x3D·16384 = 1000000.
  const Bytes speed = {0xC0, 0x84, 0x3D};  // 1000000
  const std::string v4 = "203.0.113.5:40000 ";

  // Some rows decode but are not canonical. 80 00 is an over-long zero index and re-encodes as 00,
  // and a trailing byte is dropped on re-encoding. The port varint FF FF 03 is 65535, while FF FF
  // 04 is 81919, which is refused. For the speed, FF FF FF FF 0F is 2^32−1, while a final 0x10
  // makes 2^32.
  const Case cases[] = {
      {"create, flag off", To::Service, {0x00, 0x00}, "CreateOrOpenTap(false)", true},
      {"create, flag on", To::Service, {0x00, 0x01}, "CreateOrOpenTap(true)", true},
      {"bad bool", To::Service, {0x00, 0x02}, "error BadBool"},
      {"ends inside the flag", To::Service, {0x00}, "error UnexpectedEnd"},
      {"empty payload", To::Service, {}, "error UnexpectedEnd"},
      {"shutdown", To::Service, {0x02}, "Shutdown", true},
      {"trailing byte ignored", To::Service, {0x02, 0xFF}, "Shutdown"},
      {"over-long index", To::Service, {0x80, 0x00, 0x01}, "CreateOrOpenTap(true)"},
      {"index 3 to the service", To::Service, {0x03}, "error UnknownVariant"},
      {"index 4 to the service", To::Service, {0x04}, "error UnknownVariant"},
      {"index varint too long", To::Service, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, "error BadVarint"},
      {"worked example", To::Service, start_vpn(v4_server, speed), "StartVpn(" + v4 + kParams + " speed 1000000)",
       true},
      {"port 65535", To::Service, start_vpn({0x00, 0xCB, 0x00, 0x71, 0x05, 0xFF, 0xFF, 0x03}, speed),
       "StartVpn(203.0.113.5:65535 " + kParams + " speed 1000000)", true},
      {"port beyond 16 bits", To::Service, start_vpn({0x00, 0xCB, 0x00, 0x71, 0x05, 0xFF, 0xFF, 0x04}, speed),
       "error BadVarint"},
      {"speed 2^32-1", To::Service, start_vpn(v4_server, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
       "StartVpn(" + v4 + kParams + " speed 4294967295)", true},
      {"speed beyond 32 bits", To::Service, start_vpn(v4_server, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}), "error BadVarint"},
      {"socket address variant 2", To::Service, start_vpn({0x02, 0xCB, 0x00, 0x71, 0x05, 0x00}, speed),
       "error UnknownVariant"},
      {"IPv6 server", To::Service, start_vpn(v6_server, speed),
       "StartVpn([202122232425262728292a2b2c2d2e2f]:40000 flow 0 scope 0 " + kParams + " speed 1000000)", true},
      {"ends inside session_id", To::Service, concat({{0x01}, v4_server, kIpMask, counting(0, 10)}),
       "error UnexpectedEnd"},
      {"ends inside encryption_key", To::Service, concat({{0x01}, v4_server, kIpMask, counting(0, 20)}),
       "error UnexpectedEnd"},
      {"ends before the speed", To::Service, concat({{0x01}, v4_server, kIpMask, kCipherBytes}), "error UnexpectedEnd"},

      {"index 3 to the app", To::App, {0x03}, "StatusReportVpnPingFailed", true},
      {"index 4 to the app", To::App, {0x04}, "error UnknownVariant"},
      {"first ping", To::App, {0x02}, "StatusReportFirsPingSucceed", true},
      {"MAC address", To::App, {0x01, 0x00, 0xFF, 0x3A, 0x12, 0x34, 0x56}, "TapMacAddress(00:FF:3A:12:34:56)", true},
      {"MAC address cut short", To::App, {0x01, 0x00, 0xFF, 0x3A, 0x12, 0x34}, "error UnexpectedEnd"},
      {"sender with its end", To::App, {0x00, 0x00}, "SetToServiceSender", true, 1},
      {"sender index, no end attached", To::App, {0x00, 0x00}, "error UnknownChannelEnd"},
      {"sender index past the ends", To::App, {0x00, 0x01}, "error UnknownChannelEnd", false, 1},
      {"sender index missing", To::App, {0x00}, "error UnexpectedEnd", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m{c.payload, {}};
    // Keeps each channel alive, so the receiving end of every attached sender stays open while the
    // decode runs.
    std::vector<Channel> keep;
    for (int i = 0; i < c.attached_senders; ++i) {
      keep.push_back(std::move(*channel()));
      m.ends.push_back(*keep.back().sender.take_endpoint());
    }
    if (c.to == To::Service) {
      auto r = decode_to_service_message(std::move(m));
      EXPECT_EQ(describe(r), c.decoded);
      if (c.canonical) {
        ASSERT_TRUE(r.has_value());
        // The service encoder returns only bytes, because no service message carries an end.
        EXPECT_EQ(encode_to_service_message(*r), c.payload);
      }
    } else {
      auto r = decode_to_app_message(std::move(m));
      EXPECT_EQ(describe(r), c.decoded);
      if (c.canonical) {
        ASSERT_TRUE(r.has_value());
        // Re-encoding an app message yields a Message, so both the bytes and the number of ends it
        // carries are checked.
        auto again = encode_to_app_message(std::move(*r));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->payload, c.payload);
        EXPECT_EQ(again->ends.size(), static_cast<std::size_t>(c.attached_senders));
      }
    }
  }
}

TEST(AppMessages, WorkedStartVpnExampleEncodesTo52Bytes) {
  VpnParameters p;
  p.server_address = SocketAddressV4{{203, 0, 113, 5}, 40000};
  p.ip_address = {10, 0, 0, 2};
  p.ip_mask = {255, 255, 255, 0};
  std::copy(kCipherBytes.begin(), kCipherBytes.begin() + 16, p.session_cipher.session_id.begin());
  std::copy(kCipherBytes.begin() + 16, kCipherBytes.end(), p.session_cipher.encryption_key.begin());
  p.speed_limit_bits_per_second = 1000000;
  const ToServiceMessages message{ToServiceMessages::StartVpn{p}};

  const Bytes expected =
      concat({{0x01, 0x00, 0xCB, 0x00, 0x71, 0x05, 0xC0, 0xB8, 0x02}, kIpMask, kCipherBytes, {0xC0, 0x84, 0x3D}});
  // 1 index byte, 8 bytes of server address, 8 of ip and mask, 32 of cipher, 3 of speed varint.
  EXPECT_EQ(expected.size(), 52u);
  EXPECT_EQ(encode_to_service_message(message), expected);

  // An IPv6 server loses flow label and scope id on the way.
  p.server_address = SocketAddressV6{{0xFE, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 443, 77, 5};
  // Encodes and then decodes, so the check sees what actually survives the wire format.
  auto decoded = decode_to_service_message(
      Message{encode_to_service_message(ToServiceMessages{ToServiceMessages::StartVpn{p}}), {}});
  ASSERT_TRUE(decoded.has_value());
  const auto& v6 =
      std::get<SocketAddressV6>(std::get<ToServiceMessages::StartVpn>(decoded->value).parameters.server_address);
  EXPECT_EQ(v6.ip, std::get<SocketAddressV6>(p.server_address).ip);
  EXPECT_EQ(v6.port, 443);
  EXPECT_EQ(v6.flow_info, 0u);
  EXPECT_EQ(v6.scope_id, 0u);
}

TEST(AppMessages, SetToServiceSenderHandsTheEndOver) {
  auto to_app = std::move(*channel());
  auto to_service = std::move(*channel());
  // A copy of the sender; the checks below show that sending the original also empties this copy.
  Sender service_copy = to_service.sender;

  ASSERT_TRUE(
      send_to_app(to_app.sender, ToAppMessages{ToAppMessages::SetToServiceSender{to_service.sender}}).has_value());
  // The service keeps no handle of the end it sent, in any copy.
  EXPECT_FALSE(to_service.sender.holds_handle());
  // The handle is gone from every copy, so the end now lives only inside the sent message.
  EXPECT_FALSE(service_copy.holds_handle());

  auto received = to_app.receiver.recv();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->payload, (Bytes{0x00, 0x00}));
  auto decoded = decode_to_app_message(std::move(*received));
  ASSERT_TRUE(decoded.has_value());
  auto& app_sender = std::get<ToAppMessages::SetToServiceSender>(decoded->value).sender;

  ASSERT_TRUE(send_to_service(app_sender, ToServiceMessages{ToServiceMessages::Shutdown{}}).has_value());
  auto at_service = to_service.receiver.recv();
  ASSERT_TRUE(at_service.has_value());
  EXPECT_EQ(at_service->payload, Bytes{0x02});

  // The app letting go of its end closes the service's receiving end.
  EXPECT_FALSE(peer_closed(to_service.receiver));
  { auto gone = std::move(*decoded); }
  // Dropping the decoded message drops its sender, which is the last handle, so the service's
  // receiver sees its peer closed.
  EXPECT_TRUE(peer_closed(to_service.receiver));

  // A sender that was handed over already cannot be sent again.
  auto again = send_to_app(to_app.sender, ToAppMessages{ToAppMessages::SetToServiceSender{service_copy}});
  // Encoding fails because the copy no longer holds the end it would attach.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Error in decoding or encoding: Serialization/Deserialization error.");
}

TEST(AppMessages, DecodeClosesTheEndsNoIndexNames) {
  auto named = std::move(*channel());
  auto unnamed = std::move(*channel());
  // Index 1 names the second attached end, which is `named`; the first is named by no index and
  // gets closed.
  Message to_app{{0x00, 0x01}, {}};
  to_app.ends.push_back(*unnamed.sender.take_endpoint());
  to_app.ends.push_back(*named.sender.take_endpoint());
  auto decoded = decode_to_app_message(std::move(to_app));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(peer_closed(unnamed.receiver));
  EXPECT_FALSE(peer_closed(named.receiver));

  // No service message uses an end: all are closed.
  auto stray = std::move(*channel());
  Message to_service{{0x02}, {}};
  to_service.ends.push_back(*stray.sender.take_endpoint());
  // Shutdown carries no end, yet the decode still succeeds and closes the stray one.
  ASSERT_TRUE(decode_to_service_message(std::move(to_service)).has_value());
  EXPECT_TRUE(peer_closed(stray.receiver));

  // A receiving end where the sending end belongs is refused.
  auto wrong = std::move(*channel());
  Message wrong_side{{0x00, 0x00}, {}};
  // A receiving end placed in the slot where SetToServiceSender expects a sender end.
  wrong_side.ends.push_back(std::move(wrong.receiver).into_endpoint());
  auto refused = decode_to_app_message(std::move(wrong_side));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::UnknownChannelEnd);
}

}  // namespace
}  // namespace ipc
