// The test relay's socket loop: one thread, one UDP socket, datagrams taken
// and sent in batches (recvmmsg / sendmmsg) so that a burst costs one wake-up
// and two system calls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "relay.hpp"
#include "sessions_file.hpp"

namespace {

constexpr std::size_t kBatch = 64;
// Room for a datagram larger than any that opens, so one that is too big
// shows as truncated instead of passing cut.
constexpr std::size_t kReceiveSize = shared::kMaxDatagramSize + 1;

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

class BatchOutbox final : public test_relay::Outbox {
 public:
  explicit BatchOutbox(int fd) : fd_(fd), buffers_(kBatch * shared::kMaxDatagramSize) {}

  std::span<std::uint8_t> next_buffer() override {
    if (count_ == kBatch) flush();
    return std::span(buffers_).subspan(count_ * shared::kMaxDatagramSize, shared::kMaxDatagramSize);
  }

  void commit(std::size_t length, const test_relay::Endpoint& to) override {
    iov_[count_] = iovec{buffers_.data() + count_ * shared::kMaxDatagramSize, length};
    destinations_[count_] = to;
    mmsghdr& m = messages_[count_];
    m = mmsghdr{};
    m.msg_hdr.msg_name = &destinations_[count_].address;
    m.msg_hdr.msg_namelen = destinations_[count_].length;
    m.msg_hdr.msg_iov = &iov_[count_];
    m.msg_hdr.msg_iovlen = 1;
    ++count_;
  }

  void flush() {
    std::size_t done = 0;
    while (done < count_) {
      const int n = ::sendmmsg(fd_, messages_.data() + done, static_cast<unsigned>(count_ - done), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A datagram that cannot go (no route, buffer full) is lost, as on a network.
        ++done;
        continue;
      }
      done += static_cast<std::size_t>(n);
    }
    count_ = 0;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffers_;
  std::array<iovec, kBatch> iov_{};
  std::array<mmsghdr, kBatch> messages_{};
  std::array<test_relay::Endpoint, kBatch> destinations_{};
  std::size_t count_ = 0;
};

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
  const int fd = ::socket(listen.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("quarro-test-relay: socket");
    return 1;
  }
  const int buffer_bytes = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&listen.address), listen.length) != 0) {
    std::fprintf(stderr, "quarro-test-relay: cannot bind %s: %s\n", options->listen.c_str(), std::strerror(errno));
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("listening on %s with %zu session(s)\n", options->listen.c_str(), options->sessions.size());

  test_relay::Relay relay(*options, std::random_device{}() | (static_cast<std::uint64_t>(std::random_device{}()) << 32));
  BatchOutbox outbox(fd);
  test_relay::SessionsFiles sessions_files(options->sessions_files);

  std::vector<std::uint8_t> receive_buffers(kBatch * kReceiveSize);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> messages{};
  std::array<test_relay::Endpoint, kBatch> sources{};
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = iovec{receive_buffers.data() + i * kReceiveSize, kReceiveSize};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &sources[i].address;
      messages[i].msg_hdr.msg_namelen = sizeof sources[i].address;
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("quarro-test-relay: recvmmsg");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const auto& m = messages[static_cast<std::size_t>(i)];
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len > shared::kMaxDatagramSize) continue;
      sources[static_cast<std::size_t>(i)].length = m.msg_hdr.msg_namelen;
      const auto datagram = std::span(receive_buffers).subspan(static_cast<std::size_t>(i) * kReceiveSize, m.msg_len);
      if (!sessions_files.empty() && !relay.knows_session(datagram)) sessions_files.refresh(relay);
      relay.handle(datagram, sources[static_cast<std::size_t>(i)], outbox);
    }
    outbox.flush();
  }
}
