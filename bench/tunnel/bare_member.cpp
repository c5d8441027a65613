// A member's data path at its barest, for the tunnel benchmark: what a ping
// through the tunnel costs when the process adds nothing but the tunnel's
// own work. One thread per direction, each blocked in its read:
//   adapter read -> seal (the session cipher) -> send to the relay,
//   receive -> open -> adapter write.
// The adapter is set up as the session does it; the relay learns the member
// from a Ping, whose Pong is reported on standard output as the session
// runner reports it, so that the benchmark's scripts start this in its
// place. No batching, no offloads, no keep-alive, no frame checks.
//
// Usage: tunnel_bare_member --server <ipv4:port> --ip <a.b.c.d> --mask <a.b.c.d>
//                           --session <32 hex id>:<32 hex key> [--log-level x] [--workers n]
// (the last two are taken and ignored, as the scripts pass them to every runner).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manage_tap_windows/manage_tap_windows.hpp"
#include "shared/session_cipher.hpp"
#include "shared/tunnel.hpp"
#include "tap_windows/iface.hpp"

namespace {

bool parse_ipv4(std::string_view text, std::array<std::uint8_t, 4>& out) {
  return ::inet_pton(AF_INET, std::string(text).c_str(), out.data()) == 1;
}

bool parse_hex16(std::string_view text, std::array<std::uint8_t, 16>& out) {
  auto bytes = shared::parse_hex16(text);
  if (bytes) out = *bytes;
  return bytes.has_value();
}

struct Options {
  sockaddr_in server{};
  std::array<std::uint8_t, 4> ip{}, mask{};
  shared::SessionCipher cipher;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool server = false, ip = false, mask = false, session = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i], value = argv[i + 1];
    if (arg == "--server") {
      const auto colon = value.rfind(':');
      std::array<std::uint8_t, 4> address{};
      unsigned port = 0;
      server = colon != std::string_view::npos && parse_ipv4(value.substr(0, colon), address) &&
               std::from_chars(value.data() + colon + 1, value.data() + value.size(), port).ec == std::errc() &&
               port > 0 && port < 65536;
      o.server.sin_family = AF_INET;
      o.server.sin_port = htons(static_cast<std::uint16_t>(port));
      std::memcpy(&o.server.sin_addr, address.data(), 4);
    } else if (arg == "--ip") {
      ip = parse_ipv4(value, o.ip);
    } else if (arg == "--mask") {
      mask = parse_ipv4(value, o.mask);
    } else if (arg == "--session") {
      const auto colon = value.find(':');
      session = colon != std::string_view::npos && parse_hex16(value.substr(0, colon), o.cipher.session_id) &&
                parse_hex16(value.substr(colon + 1), o.cipher.encryption_key);
    } else if (arg != "--log-level" && arg != "--workers") {
      return std::nullopt;
    }
  }
  if (!server || !ip || !mask || !session) return std::nullopt;
  return o;
}

bool send_message(int socket, const shared::ToServerMessages& message, const shared::SessionCipher& cipher,
                  std::span<std::uint8_t> buffer) {
  auto length = shared::seal_to_server_message(message, cipher, buffer);
  return length && ::send(socket, buffer.data(), *length, 0) == static_cast<ssize_t>(*length);
}

// Adapter to relay, and a Ping every second until the first Pong.
void adapter_to_relay(int tap, int socket, const shared::SessionCipher& cipher, const std::atomic<bool>& joined) {
  std::vector<std::uint8_t> frame(shared::kMaxDatagramSize);
  std::vector<std::uint8_t> sealed(shared::kMaxDatagramSize + 64);
  std::thread pinger([&] {
    std::vector<std::uint8_t> buffer(256);
    while (!joined.load()) {
      (void)send_message(socket, shared::ToServerMessages{shared::ToServerMessages::Ping{}}, cipher, buffer);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  pinger.detach();
  for (;;) {
    const ssize_t n = ::read(tap, frame.data(), frame.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the adapter is gone
    const shared::EthernetFrame message{std::span<const std::uint8_t>(frame.data(), static_cast<std::size_t>(n))};
    (void)send_message(socket, shared::ToServerMessages{message}, cipher, sealed);
  }
}

// Relay to adapter; answers Pongs.
void relay_to_adapter(int tap, int socket, const shared::SessionCipher& cipher, std::atomic<bool>& joined) {
  std::vector<std::uint8_t> datagram(shared::kMaxDatagramSize);
  std::vector<std::uint8_t> echo(256);
  for (;;) {
    const ssize_t n = ::recv(socket, datagram.data(), datagram.size(), 0);
    // A relay not listening yet answers with a refusal; any other failure ends the member.
    if (n < 0 && (errno == EINTR || errno == ECONNREFUSED)) continue;
    if (n < 0) std::exit(1);
    auto message = shared::open_to_client_message(std::span(datagram.data(), static_cast<std::size_t>(n)), cipher);
    if (!message) continue;
    if (const auto* pong = std::get_if<shared::ToClientMessages::Pong>(&message->value)) {
      (void)send_message(socket, shared::ToServerMessages{shared::ToServerMessages::PongEcho{pong->value}}, cipher,
                         echo);
      if (!joined.exchange(true)) std::printf("0.000 status: StatusReportFirsPingSucceed\n");
      std::fflush(stdout);
      continue;
    }
    const auto& frame = std::get<shared::EthernetFrame>(message->value).frame;
    (void)::write(tap, frame.data(), frame.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s --server <ipv4:port> --ip <a.b.c.d> --mask <a.b.c.d> --session <id>:<key>\n",
                 argv[0]);
    return 2;
  }
  std::optional<tap_windows::TapAdapter> adapter;
  if (auto r = manage_tap_windows::install_and_open_tap_device(adapter); !r) {
    std::fprintf(stderr, "cannot open the adapter: %s\n", r.error().debug().c_str());
    return 1;
  }
  if (auto r = tap_windows::set_media_connected(*adapter); !r) {
    std::fprintf(stderr, "cannot connect the adapter: %s\n", r.error().debug().c_str());
    return 1;
  }
  if (auto r = tap_windows::set_ipv4_address(*adapter, options->ip, options->mask); !r) {
    std::fprintf(stderr, "cannot set the address: %s\n", r.error().debug().c_str());
    return 1;
  }
  const int tap = adapter->handle.native_handle();
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0 || ::fcntl(tap, F_SETFL, ::fcntl(tap, F_GETFL) & ~O_NONBLOCK) != 0 ||
      ::connect(socket, reinterpret_cast<const sockaddr*>(&options->server), sizeof options->server) != 0) {
    std::perror("socket set-up");
    return 1;
  }
  std::atomic<bool> joined{false};
  std::thread inbound([&] {
    ::pthread_setname_np(::pthread_self(), "bare-in");
    relay_to_adapter(tap, socket, options->cipher, joined);
  });
  ::pthread_setname_np(::pthread_self(), "bare-out");
  adapter_to_relay(tap, socket, options->cipher, joined);
  std::fprintf(stderr, "the adapter gave no more frames\n");
  std::_Exit(1);
}
