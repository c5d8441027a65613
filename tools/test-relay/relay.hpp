#pragma once
// The test relay's logic, apart from its socket: sessions and rooms, Ping
// answers, frame forwarding with MAC learning, and its options.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/tunnel.hpp"

namespace test_relay {

struct SessionSpec {
  shared::SessionCipher cipher;
  std::string room;
};

struct Options {
  std::string listen = "0.0.0.0:5000";
  std::vector<SessionSpec> sessions;
  // --sessions-file paths, read again when they change.
  std::vector<std::string> sessions_files;
  bool answer_pings = true;
  // Share (0 to 1) of received datagrams dropped before they are looked at.
  double drop_share = 0.0;
  bool verbose = false;
  // UDP GSO on send and GRO on receive, where the system has them.
  bool offloads = true;
  // Threads, each with a socket of its own on the listening port.
  std::size_t threads = 1;
  bool help = false;
};

std::string usage_text();

// "<session id hex>:<key hex>:<room>", 32 hex digits each.
std::expected<SessionSpec, std::string> parse_session(std::string_view text);
// One session per line, "<session id hex> <key hex> <room>"; blank lines and
// lines starting with # are skipped.
std::expected<std::vector<SessionSpec>, std::string> parse_sessions_text(std::string_view text);
std::expected<Options, std::string> parse_command_line(std::span<const std::string_view> args);

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Where the relay puts the datagrams it sends: a buffer for the next one,
// then commit() with its length and destination.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual std::span<std::uint8_t> next_buffer() = 0;
  virtual void commit(std::size_t length, const Endpoint& to) = 0;
};

struct Counters {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t unopened = 0;
  std::uint64_t pings = 0;
  std::uint64_t pongs_sent = 0;
  std::uint64_t pong_echoes = 0;
  std::uint64_t frames = 0;
  std::uint64_t frames_forwarded = 0;
};

class Relay {
 public:
  explicit Relay(const Options& options, std::uint64_t seed);

  // Handles one datagram received from `from`; `datagram` is opened in place.
  void handle(std::span<std::uint8_t> datagram, const Endpoint& from, Outbox& out);

  const Counters& counters() const { return counters_; }

  // Adds a session after the start; false when its id is already known.
  bool add_session(const SessionSpec& spec);
  bool knows_session(std::span<const std::uint8_t> datagram);

 private:
  struct Member {
    shared::SessionCipher cipher;
    std::size_t room;
    Endpoint endpoint;
    bool endpoint_known = false;
  };
  struct Learnt {
    std::array<std::uint8_t, 6> mac;
    std::size_t member;
  };
  struct Room {
    std::string name;
    std::vector<std::size_t> members;
    std::vector<Learnt> macs;
  };

  std::uint32_t next_random();
  Member* find_member(std::span<const std::uint8_t> datagram, std::size_t& index);
  void send(Member& to, const shared::ToClientMessages& message, Outbox& out);
  void forward(std::size_t from, std::span<const std::uint8_t> frame, Outbox& out);

  std::vector<Member> members_;
  std::vector<Room> rooms_;
  bool answer_pings_;
  std::uint64_t drop_threshold_;
  bool verbose_;
  std::uint64_t random_state_;
  Counters counters_;
};

std::string endpoint_text(const Endpoint& endpoint);

}  // namespace test_relay
