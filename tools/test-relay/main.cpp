// The test relay's socket loop: one thread, one UDP socket, datagrams taken
// and sent in batches (recvmmsg / sendmmsg) so that a burst costs one wake-up
// and two system calls; runs of one size travel segmented (GSO / GRO).

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/datagram_socket.hpp"
#include "platform/io_error.hpp"
#include "relay.hpp"
#include "sessions_file.hpp"
#include "shared/datagram_transport.hpp"

namespace {

namespace datagram = platform::datagram;

constexpr std::size_t kBatch = 64;
// Room for a run of datagrams that the system coalesced (UDP GRO); a single
// datagram larger than any that opens is dropped by its length.
constexpr std::size_t kReceiveSize = 65536;

bool parse_listen(const std::string& text, test_relay::Endpoint& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  unsigned port = 0;
  const std::string port_text = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1) return false;
    std::memcpy(&out.address, &v6, sizeof v6);
    out.length = sizeof v6;
    return true;
  }
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return false;
  std::memcpy(&out.address, &v4, sizeof v4);
  out.length = sizeof v4;
  return true;
}

// Datagrams to send, packed one after the other, so that a run of one size
// to one member can leave in one segmented send (UDP GSO).
class BatchOutbox final : public test_relay::Outbox {
 public:
  BatchOutbox(int fd, bool segmentation)
      : fd_(fd), segmentation_(segmentation), buffer_(kBatch * shared::kMaxDatagramSize) {}

  std::span<std::uint8_t> next_buffer() override {
    if (count_ == kBatch) flush();
    return std::span(buffer_).subspan(used_, shared::kMaxDatagramSize);
  }

  void commit(std::size_t length, const test_relay::Endpoint& to) override {
    entries_[count_] = Entry{used_, length, to};
    used_ += length;
    ++count_;
  }

  void flush() {
    std::size_t messages = 0;
    for (std::size_t i = 0; i < count_; ++messages) {
      const std::size_t run = segmentation_ ? run_length(i) : 1;
      std::size_t bytes = 0;
      for (std::size_t k = 0; k < run; ++k) bytes += entries_[i + k].length;
      messages_[messages] = datagram::Outgoing{
          .bytes = std::span<const std::uint8_t>(buffer_).subspan(entries_[i].offset, bytes),
          .segment_size = run > 1 ? static_cast<std::uint16_t>(entries_[i].length) : std::uint16_t{0},
          .to = &entries_[i].to.address,
          .to_length = entries_[i].to.length};
      i += run;
    }
    std::size_t done = 0;
    while (done < messages) {
      const auto n =
          datagram::send_batch(fd_, std::span(messages_).subspan(done, messages - done), datagram::Wait::yes);
      if (!n) {
        const int err = *n.error().host_errno();
        if (messages_[done].segment_size != 0 &&
            (err == EIO || err == EINVAL || err == EMSGSIZE || err == EOPNOTSUPP)) {
          // The route cannot segment: send one by one from now on.
          segmentation_ = false;
          resend_singly(done);
          break;
        }
        // A datagram that cannot go (no route, buffer full) is lost, as on a network.
        ++done;
        continue;
      }
      done += *n;
    }
    count_ = 0;
    used_ = 0;
  }

 private:
  struct Entry {
    std::size_t offset = 0;
    std::size_t length = 0;
    test_relay::Endpoint to;
  };

  bool same_endpoint(const test_relay::Endpoint& a, const test_relay::Endpoint& b) const {
    return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
  }

  std::size_t run_length(std::size_t first) const {
    const Entry& head = entries_[first];
    // Only datagrams that cross a 1500-byte link whole go in runs: the
    // system does not fragment the datagrams it cuts.
    const std::size_t unfragmented = head.to.address.ss_family == AF_INET6 ? 1500 - 48 : 1500 - 28;
    if (head.length > unfragmented) return 1;
    std::size_t n = 1;
    std::size_t total = head.length;
    while (first + n < count_ && n < 64) {
      const Entry& next = entries_[first + n];
      if (!same_endpoint(next.to, head.to) || next.length > head.length || total + next.length > 65000) break;
      total += next.length;
      ++n;
      if (next.length < head.length) break;
    }
    return n;
  }

  // Sends every datagram from message `from` on as a datagram of its own.
  void resend_singly(std::size_t from) {
    const std::size_t first_entry = entry_of_message(from);
    for (std::size_t i = first_entry; i < count_; ++i) {
      const Entry& e = entries_[i];
      (void)datagram::send(fd_, std::span<const std::uint8_t>(buffer_).subspan(e.offset, e.length), datagram::Wait::yes,
                           &e.to.address, e.to.length);
    }
  }

  std::size_t entry_of_message(std::size_t message) const {
    const std::uint8_t* start = messages_[message].bytes.data();
    for (std::size_t i = 0; i < count_; ++i)
      if (buffer_.data() + entries_[i].offset == start) return i;
    return count_;
  }

  int fd_;
  bool segmentation_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::array<Entry, kBatch> entries_{};
  std::array<datagram::Outgoing, kBatch> messages_{};
  std::size_t count_ = 0;
};

// An empty descriptor, errno telling why, when the socket cannot be bound.
base::UniqueFd open_socket(const test_relay::Endpoint& listen, bool shared_port) {
  base::UniqueFd fd(::socket(listen.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const int on = 1;
  if (shared_port) (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  (void)datagram::enlarge_buffers(fd.get(), 8 << 20);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&listen.address), listen.length) != 0) {
    const int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

// Sends each member's datagrams to one socket of the group, chosen by the
// first byte of the session id (where the payload starts), so that two
// members are served by two threads whatever their ports hash to.
void spread_by_session(int fd, std::size_t count) {
  sock_filter code[] = {
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, 0},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<std::uint32_t>(count)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  // Without it the system's own spreading serves as well.
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program);
}

// Receives batches on `fd` and answers through it, until a receive fails.
int serve(int fd, test_relay::Relay& relay, test_relay::SessionsFiles& sessions_files, std::mutex& relay_mutex,
          bool offloads) {
  if (offloads) (void)datagram::enable_coalescing(fd);
  BatchOutbox outbox(fd, offloads);

  std::vector<std::uint8_t> receive_buffers(kBatch * kReceiveSize);
  std::array<datagram::Received, kBatch> slots{};
  for (std::size_t i = 0; i < kBatch; ++i)
    slots[i].buffer = std::span(receive_buffers).subspan(i * kReceiveSize, kReceiveSize);
  for (;;) {
    const auto n = datagram::receive_batch(fd, slots, datagram::Wait::yes);
    if (!n) {
      std::fprintf(stderr, "quarro-test-relay: recvmmsg: %s\n",
                   platform::errno_message(*n.error().host_errno()).c_str());
      return 1;
    }
    {
      std::lock_guard lock(relay_mutex);
      for (std::size_t i = 0; i < *n; ++i) {
        test_relay::Endpoint source{slots[i].from, slots[i].from_length};
        shared::for_each_datagram(slots[i], shared::kMaxDatagramSize, [&](std::span<std::uint8_t> bytes) {
          if (!sessions_files.empty() && !relay.knows_session(bytes)) sessions_files.refresh(relay);
          relay.handle(bytes, source, outbox);
        });
      }
    }
    outbox.flush();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = test_relay::parse_command_line(args);
  if (!options) {
    std::fprintf(stderr, "quarro-test-relay: %s\n\n%s", options.error().c_str(), test_relay::usage_text().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(test_relay::usage_text().c_str(), stdout);
    return 0;
  }
  if (options->sessions.empty() && options->sessions_files.empty()) {
    std::fprintf(stderr, "quarro-test-relay: no session given\n\n%s", test_relay::usage_text().c_str());
    return 2;
  }
  test_relay::Endpoint listen;
  if (!parse_listen(options->listen, listen)) {
    std::fprintf(stderr, "quarro-test-relay: --listen needs <ipv4>:<port> or [<ipv6>]:<port>: '%s'\n",
                 options->listen.c_str());
    return 2;
  }
  // One socket per thread on the same port: the system spreads the
  // members' flows over them (SO_REUSEPORT), the relay's state is shared.
  std::vector<base::UniqueFd> sockets;
  for (std::size_t t = 0; t < options->threads; ++t) {
    base::UniqueFd fd = open_socket(listen, options->threads > 1);
    if (!fd) {
      std::fprintf(stderr, "quarro-test-relay: cannot bind %s: %s\n", options->listen.c_str(), std::strerror(errno));
      return 1;
    }
    sockets.push_back(std::move(fd));
  }
  if (sockets.size() > 1) spread_by_session(sockets.front().get(), sockets.size());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("listening on %s with %zu session(s)\n", options->listen.c_str(), options->sessions.size());

  test_relay::Relay relay(*options,
                          std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32));
  test_relay::SessionsFiles sessions_files(options->sessions_files);
  std::mutex relay_mutex;
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < sockets.size(); ++t)
    threads.emplace_back(
        [&, fd = sockets[t].get()] { serve(fd, relay, sessions_files, relay_mutex, options->offloads); });
  return serve(sockets[0].get(), relay, sessions_files, relay_mutex, options->offloads);
}
