/*
 * Parses the relay's options and session specs, and runs its per-datagram logic. Each session
 * becomes a member, stored by position in members_ and grouped by room name into rooms_ that hold
 * member indices and learnt MAC addresses. handle() takes one datagram through a random drop, a
 * lookup by its leading session id, opening with that member's cipher and recording of the
 * sender's endpoint. A Ping then gets a Pong, and an EthernetFrame goes to forward(), which learns
 * MACs and picks the room members to send to. send() seals each reply into the Outbox's buffer and
 * commits it, and every step updates counters_.
 */
#include "relay.hpp"

#include "sessions_file.hpp"
#include "shared/session_cipher.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace test_relay {

namespace {

// Wraps shared::parse_hex16 so that a failure carries a message naming the field, such as "key",
// and quoting the rejected text.
std::expected<std::array<std::uint8_t, 16>, std::string> parse_hex16(std::string_view text, std::string_view what) {
  if (auto bytes = shared::parse_hex16(text)) return *bytes;
  return std::unexpected(fmt::format("{} must be 32 hexadecimal digits: '{}'", what, text));
}

// Checks the id, then the key, then the room, and returns the first failure. The id and key must
// each be 32 hex digits; the room may be any non-empty text.
std::expected<SessionSpec, std::string> make_session(std::string_view id, std::string_view key, std::string_view room) {
  auto session_id = parse_hex16(id, "session id");
  if (!session_id) return std::unexpected(session_id.error());
  auto encryption_key = parse_hex16(key, "key");
  if (!encryption_key) return std::unexpected(encryption_key.error());
  if (room.empty()) return std::unexpected(std::string("room name is empty"));
  return SessionSpec{shared::SessionCipher{*session_id, *encryption_key}, std::string(room)};
}

// Strips spaces, tabs and carriage returns from both ends, so CRLF lines parse like LF ones.
// Newlines are not stripped because callers split on them first.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Eight hex digits from the first four id bytes, enough to tell sessions apart in log lines.
std::string hex_prefix(const shared::SessionId& id) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", id[0], id[1], id[2], id[3]);
}

// Reads six bytes unchecked; forward() calls it only when the frame has at least six.
std::string mac_text(std::span<const std::uint8_t> mac) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

// Compares the length and then the raw bytes of the first `length` bytes of each address, port
// included.
bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

}  // namespace

std::string usage_text() {
  return "quarro-test-relay: a relay server for tests and benchmarks only; it is not part of the product.\n"
         "\n"
         "Usage: quarro-test-relay [options]\n"
         "  --listen <address:port>     UDP address to serve (default 0.0.0.0:5000; [::]:port for IPv6)\n"
         "  --session <id>:<key>:<room> a session: 32 hex digits of session id, 32 of key, a room name\n"
         "  --sessions-file <path>      sessions, one per line: <id> <key> <room>; read again when it changes\n"
         "  --no-pong                   never answer a Ping\n"
         "  --drop <share>              drop this share (0 to 1) of received datagrams\n"
         "  --verbose                   print every datagram seen\n"
         "  --no-offloads               no UDP segmentation on send, no coalescing on receive\n"
         "  --threads <n>               threads, each with a socket on the port (default 1)\n"
         "  --help                      this text\n"
         "\n"
         "Every Ping is answered with a Pong carrying a fresh value; every EthernetFrame is forwarded to the\n"
         "room's other members (by destination MAC once learnt; broadcast and unknown ones to all).\n";
}

// Splits at the first two colons only, so the room is everything after the second and may itself
// hold colons. If there is one colon or none, `second` is npos and the text is rejected.
std::expected<SessionSpec, std::string> parse_session(std::string_view text) {
  const auto first = text.find(':');
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos)
    return std::unexpected(fmt::format("session must be <id>:<key>:<room>: '{}'", text));
  return make_session(text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1));
}

// Line numbers count blank and comment lines too, so an error names the line as it appears in the
// file. Any error stops parsing, and no session from the text is returned.
std::expected<std::vector<SessionSpec>, std::string> parse_sessions_text(std::string_view text) {
  std::vector<SessionSpec> sessions;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline is still parsed here; SessionsFiles::refresh cuts such a line
    // off before calling this.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    std::string_view fields[3];
    std::size_t count = 0;
    // Counting stops at four, so "id key room extra" gives count 4 and is rejected like a line
    // with too few fields. Trimming after each field lets runs of spaces or tabs act as one
    // separator.
    while (!line.empty() && count < 4) {
      const auto space = line.find_first_of(" \t");
      if (count < 3) fields[count] = line.substr(0, space);
      ++count;
      line = space == std::string_view::npos ? std::string_view() : trim(line.substr(space));
    }
    if (count != 3) return std::unexpected(fmt::format("line {}: expected <id> <key> <room>", line_number));
    auto session = make_session(fields[0], fields[1], fields[2]);
    if (!session) return std::unexpected(fmt::format("line {}: {}", line_number, session.error()));
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

std::expected<Options, std::string> parse_command_line(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Consumes the next argument by advancing the loop's own i, so "--drop 0.25" takes two slots
    // and the loop's ++i moves past the value.
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
      return args[++i];
    };
    // Only sets a flag; parsing goes on, so a bad argument after --help is still reported.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--no-pong") {
      options.answer_pings = false;
    } else if (arg == "--threads") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      std::size_t threads = 0;
      // The end check rejects trailing text, so "4x" fails even though from_chars reads the 4.
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), threads);
      if (ec != std::errc() || end != v->data() + v->size() || threads < 1 || threads > 16)
        return std::unexpected(fmt::format("--threads needs a number from 1 to 16: '{}'", *v));
      options.threads = threads;
    } else if (arg == "--no-offloads") {
      options.offloads = false;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--listen") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      options.listen = std::string(*v);
    } else if (arg == "--session") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      auto session = parse_session(*v);
      if (!session) return std::unexpected(session.error());
      options.sessions.push_back(std::move(*session));
    } else if (arg == "--sessions-file") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // The file is read and parsed now. Its path is kept so that SessionsFiles can read it again
      // later.
      auto text = read_text_file(std::string(*v));
      if (!text) return std::unexpected(text.error());
      auto sessions = parse_sessions_text(*text);
      if (!sessions) return std::unexpected(fmt::format("{}: {}", *v, sessions.error()));
      for (auto& s : *sessions) options.sessions.push_back(std::move(s));
      options.sessions_files.emplace_back(*v);
    } else if (arg == "--drop") {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      double share = -1;
      // share starts at -1 so that it fails the range check if from_chars leaves it unset.
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), share);
      if (ec != std::errc() || end != v->data() + v->size() || share < 0 || share > 1)
        return std::unexpected(fmt::format("--drop needs a share from 0 to 1: '{}'", *v));
      options.drop_share = share;
    } else {
      return std::unexpected(fmt::format("unknown argument '{}'", arg));
    }
  }
  // Compares every pair after all arguments are read, so a duplicate is caught whether it comes
  // from --session, a file or both.
  for (std::size_t a = 0; a < options.sessions.size(); ++a)
    for (std::size_t b = a + 1; b < options.sessions.size(); ++b)
      if (options.sessions[a].cipher.session_id == options.sessions[b].cipher.session_id)
        return std::unexpected(std::string("a session id is given twice"));
  return options;
}

std::string endpoint_text(const Endpoint& endpoint) {
  // Address families other than IPv4 and IPv6 print as "?". IPv6 is bracketed so that the port
  // after the colon stays readable.
  char text[INET6_ADDRSTRLEN] = "?";
  if (endpoint.address.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &endpoint.address, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(v4.sin_port));
  }
  if (endpoint.address.ss_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &endpoint.address, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
  }
  return text;
}

// drop_share is scaled to 2^32 to match next_random's 32-bit range. For example, 0.25 gives
// 1073741824, and about a quarter of values fall below it; 1.0 gives 4294967296, which is above
// every 32-bit value, so everything is dropped.
Relay::Relay(const Options& options, std::uint64_t seed)
    : answer_pings_(options.answer_pings),
      drop_threshold_(static_cast<std::uint64_t>(options.drop_share * 4294967296.0)),
      verbose_(options.verbose),
      random_state_(seed | 1) {
  // add_session skips duplicate ids without error, but parse_command_line has already rejected
  // them.
  for (const auto& spec : options.sessions) add_session(spec);
}

// Members are never removed, so the indices stored in rooms and learnt MACs stay valid as sessions
// are added.
bool Relay::add_session(const SessionSpec& spec) {
  std::size_t known = 0;
  if (find_member(spec.cipher.session_id, known)) return false;
  std::size_t room = 0;
  while (room < rooms_.size() && rooms_[room].name != spec.room) ++room;
  if (room == rooms_.size()) rooms_.push_back(Room{spec.room, {}, {}});
  // The member's index is members_.size() before the push, which is the position the push gives
  // it.
  rooms_[room].members.push_back(members_.size());
  members_.push_back(Member{spec.cipher, room, {}, false});
  return true;
}

// Checks only the leading session id bytes against known sessions; nothing is decrypted.
bool Relay::knows_session(std::span<const std::uint8_t> datagram) {
  std::size_t index = 0;
  return find_member(datagram, index) != nullptr;
}

std::uint32_t Relay::next_random() {
  // xorshift64*: plenty for pong values and drop decisions.
  random_state_ ^= random_state_ >> 12;
  random_state_ ^= random_state_ << 25;
  random_state_ ^= random_state_ >> 27;
  return static_cast<std::uint32_t>((random_state_ * 0x2545F4914F6CDD1DULL) >> 32);
}

// The first kSessionIdSize bytes of a datagram are the session id, compared against each member by
// linear scan. On a match, index holds the member's position. A datagram too short to hold an id
// returns before index is written.
Relay::Member* Relay::find_member(std::span<const std::uint8_t> datagram, std::size_t& index) {
  if (datagram.size() < shared::kSessionIdSize) return nullptr;
  for (index = 0; index < members_.size(); ++index)
    if (std::memcmp(members_[index].cipher.session_id.data(), datagram.data(), shared::kSessionIdSize) == 0)
      return &members_[index];
  return nullptr;
}

// The message is sealed straight into the Outbox's buffer. If sealing fails, the error goes to
// stderr and nothing is committed. The destination is the member's last recorded endpoint.
void Relay::send(Member& to, const shared::ToClientMessages& message, Outbox& out) {
  auto buffer = out.next_buffer();
  auto sealed = shared::seal_message(message, to.cipher, buffer);
  if (!sealed) {
    std::fprintf(stderr, "cannot seal a message: %s\n", sealed.error().display().c_str());
    return;
  }
  out.commit(*sealed, to.endpoint);
}

void Relay::forward(std::size_t from, std::span<const std::uint8_t> frame, Outbox& out) {
  Room& room = rooms_[members_[from].room];
  const shared::ToClientMessages message{shared::ToClientMessages::EthernetFrame{frame}};
  // members_.size() stands for no known destination, which means the frame is flooded to the room.
  std::size_t target = members_.size();
  // Ethernet puts the destination MAC in bytes 0–5 and the source MAC in bytes 6–11. Shorter
  // frames learn nothing and are flooded.
  if (frame.size() >= 12) {
    auto source_mac = frame.subspan(6, 6);
    bool known = false;
    for (auto& learnt : room.macs) {
      if (std::memcmp(learnt.mac.data(), source_mac.data(), 6) == 0) {
        // A MAC seen from a new member moves to that member, so the latest sender of a MAC
        // receives frames addressed to it.
        learnt.member = from;
        known = true;
        break;
      }
    }
    // The low bit of the first byte marks group (broadcast or multicast) addresses, which are
    // never learnt. Each MAC is added once per room.
    if (!known && (source_mac[0] & 1) == 0) {
      Learnt learnt{};
      std::memcpy(learnt.mac.data(), source_mac.data(), 6);
      learnt.member = from;
      room.macs.push_back(learnt);
    }
    // Only unicast destinations are looked up. A broadcast such as FF:FF:FF:FF:FF:FF keeps target
    // unset and floods.
    if ((frame[0] & 1) == 0) {
      for (const auto& learnt : room.macs)
        if (std::memcmp(learnt.mac.data(), frame.data(), 6) == 0) target = learnt.member;
    }
  }
  std::size_t sent = 0;
  if (target < members_.size()) {
    // A learnt destination that is the sender itself, or whose endpoint is unknown, gets nothing;
    // the frame is not flooded instead.
    if (target != from && members_[target].endpoint_known) {
      send(members_[target], message, out);
      ++sent;
    }
  } else {
    // The flood skips the sender and every member that has not yet sent an authenticated datagram,
    // since there is no address for them.
    for (std::size_t m : room.members) {
      if (m == from || !members_[m].endpoint_known) continue;
      send(members_[m], message, out);
      ++sent;
    }
  }
  counters_.frames_forwarded += sent;
  if (verbose_) {
    std::printf("frame %zu bytes from %s dst %s to %zu member(s)\n", frame.size(),
                hex_prefix(members_[from].cipher.session_id).c_str(),
                frame.size() >= 6 ? mac_text(frame.first(6)).c_str() : "-", sent);
  }
}

void Relay::handle(std::span<std::uint8_t> datagram, const Endpoint& from, Outbox& out) {
  ++counters_.received;
  // A zero threshold skips the draw, so with no dropping the random sequence is used only for pong
  // values. Dropping happens before any lookup, so a dropped datagram never updates an endpoint.
  if (drop_threshold_ != 0 && next_random() < drop_threshold_) {
    ++counters_.dropped;
    if (verbose_) std::printf("dropped %zu bytes from %s\n", datagram.size(), endpoint_text(from).c_str());
    return;
  }
  std::size_t index = 0;
  Member* member = find_member(datagram, index);
  if (!member) {
    ++counters_.unopened;
    if (verbose_) std::printf("unknown session from %s\n", endpoint_text(from).c_str());
    return;
  }
  // Opens the datagram in place with the matched member's cipher. Failure, such as a wrong key or
  // altered bytes, counts as unopened just like an unknown id.
  auto message = shared::open_message<shared::ToServerMessages>(datagram, member->cipher);
  if (!message) {
    ++counters_.unopened;
    if (verbose_)
      std::printf("cannot open datagram from %s: %s\n", endpoint_text(from).c_str(), message.error().display().c_str());
    return;
  }
  // A member's address is wherever its authenticated datagrams come from.
  if (!member->endpoint_known || !same_endpoint(member->endpoint, from)) {
    member->endpoint = from;
    member->endpoint_known = true;
  }

  // The Pong value is a fresh random number on each Ping, and it goes to the endpoint just
  // recorded.
  if (std::holds_alternative<shared::ToServerMessages::Ping>(message->value)) {
    ++counters_.pings;
    if (verbose_)
      std::printf("ping from %s%s\n", hex_prefix(member->cipher.session_id).c_str(),
                  answer_pings_ ? "" : " (not answered)");
    if (!answer_pings_) return;
    const std::uint32_t value = next_random();
    send(*member, shared::ToClientMessages{shared::ToClientMessages::Pong{value}}, out);
    ++counters_.pongs_sent;
    if (verbose_) std::printf("pong %u to %s\n", value, hex_prefix(member->cipher.session_id).c_str());
  } else if (const auto* echo = std::get_if<shared::ToServerMessages::PongEcho>(&message->value)) {
    ++counters_.pong_echoes;
    if (verbose_) std::printf("pong-echo %u from %s\n", echo->value, hex_prefix(member->cipher.session_id).c_str());
  } else {
    // Any message that is neither Ping nor PongEcho is taken as an EthernetFrame; std::get throws
    // bad_variant_access if the value holds another alternative.
    const auto& frame = std::get<shared::EthernetFrame>(message->value);
    ++counters_.frames;
    forward(index, frame.frame, out);
  }
  if (verbose_) std::fflush(stdout);
}

}  // namespace test_relay
