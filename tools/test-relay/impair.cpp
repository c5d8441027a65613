// A UDP forwarder between one member and the relay that makes the network
// worse: loss, delay with jitter (and so reordering), duplication, and a
// flood of junk, foreign, cut and replayed datagrams towards the member
// from the address the member talks to. For scenario tests only; the
// system's own qdisc for this is not in this kernel.
//
// Loss and duplication are spread evenly (every n-th datagram of each
// direction), so a scenario never meets a long run of losses by chance.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datagram_socket.hpp"
#include "shared/tunnel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Shown on --help and after any argument error.
const char* kUsage =
    "quarro-impair: an impairing UDP forwarder for tests only; not part of the product.\n"
    "\n"
    "Usage: quarro-impair --listen <ipv4:port> --to <ipv4:port> [options]\n"
    "  --loss <share>        drop this share (0 to 1) of each direction, spread evenly\n"
    "  --delay <ms>          hold every datagram this long\n"
    "  --jitter <ms>         plus or minus up to this much, drawn per datagram (reorders)\n"
    "  --duplicate <share>   send this share of each direction twice\n"
    "  --flood <per second>  also send the member junk, datagrams of a foreign session,\n"
    "                        cut datagrams and replays of the first 40 relay datagrams\n"
    "  --seed <n>            the jitter's random seed (default 1)\n";

// Filled by main from the command line. listen and to are required; every other field keeps its
// default of 0, or 1 for seed, when its option is absent.
struct Options {
  sockaddr_in listen{};
  sockaddr_in to{};
  double loss = 0;
  double duplicate = 0;
  double delay_ms = 0;
  double jitter_ms = 0;
  double flood_rate = 0;
  std::uint64_t seed = 1;
};

// Splits at the last colon. The port must be 1..65535 and fill the rest of the text, and the host
// must parse as an IPv4 address.
bool parse_endpoint(std::string_view text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) return false;
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &out.sin_addr) == 1;
}

// The whole text must be one number within [low, high]. out may already be overwritten when this
// returns false.
bool parse_number(std::string_view text, double& out, double low, double high) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= low && out <= high;
}

// Every n-th event of a share, spread evenly: the k-th event is picked when
// floor(k * share) grows.
class Spread {
 public:
  explicit Spread(double share) : share_(share) {}
  // With share 0.25, counts 1 to 3 all floor to 0, and count 4 gives floor(1.0) = 1 > 0, so every
  // 4th call returns true. Share 0 never picks and share 1 picks every call.
  bool next() {
    ++count_;
    const auto before = static_cast<std::uint64_t>(static_cast<double>(count_ - 1) * share_);
    const auto now = static_cast<std::uint64_t>(static_cast<double>(count_) * share_);
    return now > before;
  }

 private:
  double share_;
  std::uint64_t count_ = 0;
};

// A datagram waiting for its due time. order breaks ties, so datagrams due at the same moment
// leave in the order they were held.
struct Held {
  Clock::time_point due;
  std::uint64_t order;
  bool to_member;
  std::vector<std::uint8_t> bytes;
  bool operator>(const Held& other) const { return due != other.due ? due > other.due : order > other.order; }
};

class Forwarder {
 public:
  // Each array holds one Spread per direction: index 0 towards the relay, 1 towards the member.
  // The seed is ORed with 1 because a zero state would stay zero under the shift-xor steps; this
  // way even --seed 0 works.
  Forwarder(const Options& options, int member_socket, int relay_socket)
      : options_(options),
        member_(member_socket),
        relay_(relay_socket),
        loss_{Spread(options.loss), Spread(options.loss)},
        duplicate_{Spread(options.duplicate), Spread(options.duplicate)},
        random_(options.seed | 1) {}

  // Each pass releases due datagrams, may send a flood burst, polls both sockets, then reads at
  // most one datagram from each. It returns only when poll fails with something other than EINTR.
  int run() {
    std::vector<std::uint8_t> buffer(65536);
    auto next_flood = Clock::now();
    for (;;) {
      const auto now = Clock::now();
      release(now);
      // Flooding starts only once the member's address is known and at least one relay datagram is
      // captured, because every flood entry reads a captured datagram.
      if (options_.flood_rate > 0 && member_known_ && !captured_.empty() && now >= next_flood) {
        // Bursts of 64, paced to the rate.
        flood(64);
        // Each burst moves the schedule on by 64/rate seconds; rate 640 gives one burst every 0.1
        // s. If sending fell behind, the schedule restarts at now instead of bursting to catch up.
        next_flood +=
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(64 / options_.flood_rate));
        if (next_flood < now) next_flood = now;
      }
      int timeout = 100;
      if (!held_.empty())
        timeout = static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(held_.top().due - now).count(), 0, 100));
      // While flooding, poll does not wait, so the loop keeps checking the burst schedule.
      if (options_.flood_rate > 0 && member_known_ && !captured_.empty()) timeout = 0;
      pollfd fds[] = {{member_, POLLIN, 0}, {relay_, POLLIN, 0}};
      // On EINTR the revents stay at their initial 0, so nothing is read and the pass simply
      // repeats.
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        std::perror("quarro-impair: poll");
        return 1;
      }
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(member_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n >= 0) {
          // The member is whoever sent last, so a change of port is followed. Until the first
          // datagram arrives, nothing can go towards the member.
          member_address_ = from;
          member_known_ = true;
          pass(false, std::span(buffer).first(static_cast<std::size_t>(n)));
        }
      }
      // An error (the relay's port closed) is taken by the receive too.
      if (fds[1].revents & (POLLIN | POLLERR)) {
        const ssize_t n = ::recv(relay_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) {
          const auto datagram = std::span(buffer).first(static_cast<std::size_t>(n));
          // Keeps only the first 40 relay datagrams longer than the clear header.
          if (captured_.size() < 40 && datagram.size() > shared::kClearHeaderSize)
            captured_.emplace_back(datagram.begin(), datagram.end());
          pass(true, datagram);
        }
      }
    }
  }

 private:
  void pass(bool to_member, std::span<const std::uint8_t> datagram) {
    const std::size_t d = to_member ? 1 : 0;
    // Loss is decided first, so a dropped datagram is never duplicated, and the duplicate Spread
    // counts only datagrams that passed.
    if (loss_[d].next()) return;
    const int copies = duplicate_[d].next() ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      double ms = options_.delay_ms;
      // Each copy draws its own offset in [-jitter, +jitter), so copies part and later datagrams
      // can overtake earlier ones. For example, delay 20 with jitter 10 gives 10 to 30 ms.
      if (options_.jitter_ms > 0) ms += (uniform() * 2 - 1) * options_.jitter_ms;
      // A total of zero or less is sent at once, skipping the queue.
      if (ms <= 0) {
        send(to_member, datagram);
        continue;
      }
      // The bytes are copied because buffer is reused by the next receive.
      held_.push(Held{
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)),
          order_++, to_member, std::vector<std::uint8_t>(datagram.begin(), datagram.end())});
    }
  }

  // Sends every held datagram whose due time has passed, earliest first. It is called at the top
  // of each loop pass.
  void release(Clock::time_point now) {
    while (!held_.empty() && held_.top().due <= now) {
      send(held_.top().to_member, held_.top().bytes);
      held_.pop();
    }
  }

  void send(bool to_member, std::span<const std::uint8_t> datagram) {
    if (to_member) {
      // Datagrams towards a member not yet heard from are dropped. Send results are ignored on
      // both sides, and the relay socket is connected, so plain send reaches --to.
      if (!member_known_) return;
      (void)::sendto(member_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&member_address_), sizeof member_address_);
    } else {
      (void)::send(relay_, datagram.data(), datagram.size(), MSG_DONTWAIT);
    }
  }

  // Junk, a foreign session's datagram, a genuine one cut short, and
  // replays, in turn.
  void flood(std::size_t count) {
    // At most 64 datagrams per call, each built in its own slot of made, which lives until
    // send_batch returns.
    std::array<std::vector<std::uint8_t>, 64> made;
    std::array<platform::datagram::Outgoing, 64> messages;
    count = std::min(count, made.size());
    for (std::size_t i = 0; i < count; ++i) {
      // Replays walk the captured list round-robin, one step per flood datagram whatever its kind.
      const auto& genuine = captured_[next_replay_++ % captured_.size()];
      auto& d = made[i];
      // The kind counter persists across calls, and 64 is a multiple of 4, so every burst of 64
      // holds 16 of each kind.
      switch (flood_kind_++ % 4) {
        case 0:
          // Random junk of 28 to 1427 bytes.
          d.resize(28 + next_random() % 1400);
          for (auto& b : d) b = static_cast<std::uint8_t>(next_random());
          break;
        case 1:
          d = genuine;
          d[0] ^= 0x5A;  // another session's id
          break;
        // Cut to the clear header plus two bytes.
        case 2: d.assign(genuine.begin(), genuine.begin() + static_cast<long>(shared::kClearHeaderSize + 2)); break;
        default: d = genuine; break;
      }
      messages[i] =
          platform::datagram::Outgoing{.bytes = d, .to = &member_address_, .to_length = sizeof member_address_};
    }
    (void)platform::datagram::send_batch(member_, std::span(messages).first(count), platform::datagram::Wait::no);
  }

  // Three shift-xor steps update the state, then the result is multiplied by a constant for
  // output; the stored state itself is not multiplied.
  std::uint64_t next_random() {
    random_ ^= random_ >> 12;
    random_ ^= random_ << 25;
    random_ ^= random_ >> 27;
    return random_ * 0x2545F4914F6CDD1Dull;
  }
  // Takes the top 53 bits and divides by 2^53, giving a double in [0, 1).
  double uniform() { return static_cast<double>(next_random() >> 11) / 9007199254740992.0; }

  Options options_;
  int member_;
  int relay_;
  std::array<Spread, 2> loss_;
  std::array<Spread, 2> duplicate_;
  std::uint64_t random_;
  sockaddr_in member_address_{};
  bool member_known_ = false;
  // A min-heap on (due, order), built from Held::operator> and std::greater<>.
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  std::uint64_t order_ = 0;
  std::vector<std::vector<std::uint8_t>> captured_;
  // This counter and flood_kind_ only grow and are used modulo, so they need no reset.
  std::size_t next_replay_ = 0;
  std::size_t flood_kind_ = 0;
};

}  // namespace

// Options come in pairs. --help before any error prints the usage and exits 0; a bad or valueless
// option exits 2.
int main(int argc, char** argv) {
  Options options;
  bool have_listen = false, have_to = false;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "%s needs a value\n\n%s", std::string(args[i]).c_str(), kUsage);
      return 2;
    }
    const std::string_view arg = args[i], value = args[++i];
    double seed = 0;
    bool ok = true;
    if (arg == "--listen")
      ok = have_listen = parse_endpoint(value, options.listen);
    else if (arg == "--to")
      ok = have_to = parse_endpoint(value, options.to);
    else if (arg == "--loss")
      ok = parse_number(value, options.loss, 0, 1);
    else if (arg == "--duplicate")
      ok = parse_number(value, options.duplicate, 0, 1);
    else if (arg == "--delay")
      ok = parse_number(value, options.delay_ms, 0, 60000);
    else if (arg == "--jitter")
      ok = parse_number(value, options.jitter_ms, 0, 60000);
    else if (arg == "--flood")
      ok = parse_number(value, options.flood_rate, 0, 1e7);
    else if (arg == "--seed")
      ok = parse_number(value, seed, 0, 1e15), options.seed = static_cast<std::uint64_t>(seed);
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "bad argument %s %s\n\n%s", std::string(arg).c_str(), std::string(value).c_str(), kUsage);
      return 2;
    }
  }
  if (!have_listen || !have_to) {
    std::fprintf(stderr, "--listen and --to are required\n\n%s", kUsage);
    return 2;
  }
  const int member = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Asks for an 8 MiB buffer (8 << 20) on each socket; a refusal is ignored.
  for (int fd : {member, relay}) (void)platform::datagram::enlarge_buffers(fd, 8 << 20);
  // member is bound to --listen and takes datagrams from any peer. relay is connected to --to, so
  // recv takes only that peer's datagrams and send needs no address.
  if (member < 0 || relay < 0 ||
      ::bind(member, reinterpret_cast<const sockaddr*>(&options.listen), sizeof options.listen) != 0 ||
      ::connect(relay, reinterpret_cast<const sockaddr*>(&options.to), sizeof options.to) != 0) {
    std::perror("quarro-impair: socket");
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Printed only once both sockets are ready, so a scenario can wait for this line before sending.
  std::printf("forwarding\n");
  Forwarder forwarder(options, member, relay);
  return forwarder.run();
}
