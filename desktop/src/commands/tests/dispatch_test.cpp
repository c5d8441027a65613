// The dispatcher: names, argument decoding and the errors' texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_error.hpp"
#include "commands/dispatch.hpp"
#include "shell/command_args.hpp"
#include "test_support.hpp"

namespace commands::testing {
namespace {

using shell::Json;

// Valid arguments: a 16-byte session id and key, dotted IPv4 address and mask, and a speed that
// fits in u32. Each row changes one part, so its error can be attributed to it.
Json good_connect_args() {
  return Json{{"serverAddress", "203.0.113.5:40000"},
              {"sessionId", Json(std::vector<int>(16, 1))},
              {"encryptionKey", Json(std::vector<int>(16, 2))},
              {"ipAddress", "10.0.0.2"},
              {"ipMask", "255.255.255.0"},
              {"speedLimitBitsPerSecond", 1000000}};
}

// Every argument error has the form "invalid args `key` for command `connect_vpn`: reason".
std::string connect_error(std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `connect_vpn`: {}", key, reason);
}

TEST(Dispatch, ConnectVpnArgumentErrorsNameTheFirstBadArgument) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;
  };
  // The out-of-range value sits at index 7, not 0, which shows every element is checked as a u8,
  // not only the first.
  std::vector<int> with_256(16, 0);
  with_256[7] = 256;
  std::vector<int> negative(16, 0);
  negative[0] = -1;
  // The rows cover length, range, type and syntax. The NUL rows build strings with an explicit
  // length so the NUL stays inside, and each must be rejected as bad syntax instead of being cut
  // short at the NUL. A short array reports its length, while a long one reports "fewer elements".
  const std::vector<Row> rows = {
      {"15 session bytes", [](Json& a) { a["sessionId"] = std::vector<int>(15, 0); },
       connect_error("sessionId", "invalid length 15, expected an array of length 16")},
      {"17 session bytes", [](Json& a) { a["sessionId"] = std::vector<int>(17, 0); },
       connect_error("sessionId", "invalid length 17, expected fewer elements in array")},
      {"256 in the session id", [&](Json& a) { a["sessionId"] = with_256; },
       connect_error("sessionId", "invalid value: integer `256`, expected u8")},
      {"-1 in the session id", [&](Json& a) { a["sessionId"] = negative; },
       connect_error("sessionId", "invalid value: integer `-1`, expected u8")},
      {"a string as the key", [](Json& a) { a["encryptionKey"] = "abc"; },
       connect_error("encryptionKey", "invalid type: string \"abc\", expected an array of length 16")},
      {"a float in the key", [](Json& a) { a["encryptionKey"][3] = 1.5; },
       connect_error("encryptionKey", "invalid type: floating point `1.5`, expected u8")},
      {"server address 5", [](Json& a) { a["serverAddress"] = 5; },
       connect_error("serverAddress", "invalid type: integer `5`, expected socket address")},
      {"server address null", [](Json& a) { a["serverAddress"] = nullptr; },
       connect_error("serverAddress", "invalid type: null, expected socket address")},
      {"server address without port", [](Json& a) { a["serverAddress"] = "10.1.2.3"; },
       connect_error("serverAddress", "invalid socket address syntax")},
      {"server address with a bad port", [](Json& a) { a["serverAddress"] = "10.1.2.3:65536"; },
       connect_error("serverAddress", "invalid socket address syntax")},
      {"IPv6 server address without brackets", [](Json& a) { a["serverAddress"] = "2001:db8::1:4000"; },
       connect_error("serverAddress", "invalid socket address syntax")},
      {"address with an octet 256", [](Json& a) { a["ipAddress"] = "10.0.0.256"; },
       connect_error("ipAddress", "invalid IPv4 address syntax")},
      {"address with a leading zero", [](Json& a) { a["ipAddress"] = "10.0.0.02"; },
       connect_error("ipAddress", "invalid IPv4 address syntax")},
      {"server address with a NUL inside", [](Json& a) { a["serverAddress"] = std::string("1.2.3.4\0xyz:80", 14); },
       connect_error("serverAddress", "invalid socket address syntax")},
      {"IPv6 server address with a NUL inside", [](Json& a) { a["serverAddress"] = std::string("[::1\0zz]:80", 12); },
       connect_error("serverAddress", "invalid socket address syntax")},
      {"address with a trailing NUL", [](Json& a) { a["ipAddress"] = std::string("10.0.0.2\0", 9); },
       connect_error("ipAddress", "invalid IPv4 address syntax")},
      {"mask with trailing NULs", [](Json& a) { a["ipMask"] = std::string("255.255.255.0\0\0", 15); },
       connect_error("ipMask", "invalid IPv4 address syntax")},
      {"mask as a number", [](Json& a) { a["ipMask"] = 24; },
       connect_error("ipMask", "invalid type: integer `24`, expected IPv4 address")},
      {"mask as an array",
       [](Json& a) {
         // A mask given as an array of octets is rejected as a sequence. Only dotted text is
         // accepted.
         a["ipMask"] = Json::array({255, 255, 255, 0});
       },
       connect_error("ipMask", "invalid type: sequence, expected IPv4 address")},
      {"speed limit missing", [](Json& a) { a.erase("speedLimitBitsPerSecond"); },
       connect_error("speedLimitBitsPerSecond", "command connect_vpn missing required key speedLimitBitsPerSecond")},
      {"speed limit too large", [](Json& a) { a["speedLimitBitsPerSecond"] = 4294967296ull; },
       connect_error("speedLimitBitsPerSecond", "invalid value: integer `4294967296`, expected u32")},
      {"speed limit as text", [](Json& a) { a["speedLimitBitsPerSecond"] = "fast"; },
       connect_error("speedLimitBitsPerSecond", "invalid type: string \"fast\", expected u32")},
      {"speed limit as an object", [](Json& a) { a["speedLimitBitsPerSecond"] = Json::object(); },
       connect_error("speedLimitBitsPerSecond", "invalid type: map, expected u32")},
      {"two bad arguments",
       [](Json& a) {
         // The object's own (alphabetical) order would name encryptionKey.
         a["sessionId"] = std::vector<int>(15, 0);
         // The error names sessionId, so arguments are checked in the command's own order. The
         // last row, which names serverAddress, shows that order starts with serverAddress.
         a["encryptionKey"] = "abc";
       },
       connect_error("sessionId", "invalid length 15, expected an array of length 16")},
      {"every argument missing", [](Json& a) { a = Json::object(); },
       connect_error("serverAddress", "command connect_vpn missing required key serverAddress")},
  };
  // h.scm records every service-manager call. Its empty open list after the loop shows that
  // argument errors stop before the link is touched.
  Harness h;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json args = good_connect_args();
    row.change(args);
    // On failure, the answer's value is the error text as a JSON string.
    auto answer = call(h.app, "connect_vpn", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(row.expected));
  }
  // Nothing reached the service manager.
  EXPECT_TRUE(h.scm.opened().empty());
}

TEST(Dispatch, NamesMatchExactly) {
  Harness h;
  // Each name differs from a real command by case, a trailing space, a shortened name, or being
  // empty, or it belongs to another handler. None of them may match.
  for (const char* name : {"Start_tap_and_get_mac_address", "CONNECT_VPN", "stop_vpn_service ", "check_logged_in",
                           "plugin:event|emit", ""}) {
    SCOPED_TRACE(name);
    PendingCall pending(name, Json::object());
    // dispatch_command returns false for a name it does not know and leaves the invocation
    // unanswered.
    EXPECT_FALSE(dispatch_command(h.app, pending.invocation()));
    EXPECT_FALSE(pending.answered());
  }
  EXPECT_TRUE(h.scm.opened().empty());
}

TEST(ShellArgs, DescribesValuesTheWayTheReasonsShowThem) {
  const std::vector<std::pair<Json, std::string>> rows = {
      {Json(true), "boolean `true`"},
      {Json(1.0), "floating point `1.0`"},
      {Json(-0.25), "floating point `-0.25`"},
      {Json(1e20), "floating point `1e20`"},
      {Json(1.5e-7), "floating point `1.5e-7`"},
      {Json(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
      {Json("say \"hi\"\\\n\t\x1b\x7f é"), "string \"say \\\"hi\\\"\\\\\\n\\t\\u{1b}\\u{7f} é\""},
  };
  // The dumped JSON is printed on failure to show which row broke.
  for (const auto& [value, text] : rows) EXPECT_EQ(shell::describe_unexpected(value), text) << value.dump();
}

TEST(CommandError, ShowsTheTextOfWhatItCarries) {
  // A chained error whose first text is the outer message and whose second is its cause.
  auto with_cause = base::Error::from_chain(
      {"IO error in winapi call", "The specified service does not exist as an installed service. (os error 1060)"});
  // The service row shows that only the outer text of a chained error is displayed, not its cause.
  const std::vector<std::pair<CommandError, std::string>> rows = {
      {CommandError::io(platform::IoError::from_os(5)), platform::IoError::from_os(5).display()},
      {CommandError::shell(shell::Error("unknown path")), "unknown path"},
      {CommandError::ipc(ipc::ChannelError::disconnected()), "Ipc Disconnected."},
      {CommandError::ipc(ipc::ChannelError::encoding(ipc::SerializationError{})),
       "Error in decoding or encoding: Serialization/Deserialization error."},
      {CommandError::ipc(ipc::ChannelError::io(platform::IoError::from_kind(platform::ErrorKind::TimedOut))),
       "Error in IO: timed out."},
      {CommandError::service(with_cause), "IO error in winapi call"},
      {CommandError::lost_connection(), "Lost connection with VPN service"},
      {CommandError::timeout(), "Timed out when waiting for VPN service respond"},
  };
  // Each error's display text and its serialized JSON string must be the same text.
  for (const auto& [error, text] : rows) {
    EXPECT_EQ(error.display(), text);
    EXPECT_EQ(serialize_command_error(error), Json(text));
  }
  EXPECT_EQ(CommandError::service(with_cause).kind(), CommandError::Kind::Service);
  EXPECT_EQ(CommandError::timeout().kind(), CommandError::Kind::Timeout);
  // The first row only compares display() with itself. This line fixes the actual text for OS
  // error 5.
  EXPECT_EQ(platform::IoError::from_os(5).display(), "Access is denied. (os error 5)");
}

}  // namespace
}  // namespace commands::testing
