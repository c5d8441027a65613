#pragma once
// The VPN session task: brings the adapter up, connects to the relay
// server, runs the frame pumps and the broadcast relay, pings the server in
// cycles and reports the outcome to the app.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "client/client_error.hpp"
#include "client/session_clock.hpp"
#include "client/session_values.hpp"
#include "client/tap_device.hpp"
#include "runtime/channel.hpp"
#include "shared/tunnel.hpp"
#include "tap_windows/iface.hpp"
#include "tap_windows/tap_adapter.hpp"

namespace client {

struct PingTiming {
  std::chrono::steady_clock::duration pong_wait = std::chrono::seconds(5);
  std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(3);
  std::chrono::steady_clock::duration cycle_pause = std::chrono::seconds(5);
};

inline constexpr int kPingAttempts = 3;

// What the ping cycles send on the tunnel.
class PingLink {
 public:
  virtual ~PingLink() = default;
  // False when the Ping could not be sent.
  virtual boost::asio::awaitable<bool> send_ping() = 0;
  // Its outcome does not matter to the cycle.
  virtual boost::asio::awaitable<void> send_pong_echo(std::uint32_t value) = 0;
};

// Ping cycles without end: up to three attempts, each answered by the next
// Pong value that arrives within the wait; values already waiting before the
// Ping is sent are discarded.
// A failed cycle sends true on `ping_status`; the first answered cycle of
// the session sends false.
boost::asio::awaitable<void> run_ping_cycles(PingLink& link, runtime::Receiver<std::uint32_t>& pongs,
                                             const runtime::Sender<bool>& ping_status, const PingTiming& timing,
                                             SessionClock& clock);
// The same on the steady clock.
boost::asio::awaitable<void> run_ping_cycles(PingLink& link, runtime::Receiver<std::uint32_t>& pongs,
                                             const runtime::Sender<bool>& ping_status, const PingTiming& timing);

// Turns ping results into reports to the app until the channel closes, or
// until a report cannot be sent.
boost::asio::awaitable<void> run_status_loop(runtime::Receiver<bool>& ping_status, const ReportSender& send_to_app,
                                             const std::function<void()>& start_network_profile_private);

// How a session's data path runs. The defaults are what the service runs;
// the session runner sets them to measure the alternatives.
struct DataPathOptions {
  // Both pumps, the relay and the ping cycles on one thread of their own,
  // or as tasks of the calling runtime.
  bool own_thread = true;
  PumpOptions pumps;
};

// What a session does outside itself; tests put fakes in place of the
// adapter's control requests and the app link.
struct SessionEnvironment {
  std::function<tap_windows::IoResult(const tap_windows::TapAdapter&)> set_media_connected;
  std::function<tap_windows::IoResult(const tap_windows::TapAdapter&, tap_windows::Ipv4, tap_windows::Ipv4)>
      set_ipv4_address;
  ReportSender send_to_app;
  // Starts setting the adapter's network profile to Private without waiting.
  std::function<void()> start_network_profile_private;
  PingTiming timing;
  DataPathOptions data_path;
};

struct VpnSessionInputs {
  tap_windows::TapAdapter adapter;
  SocketAddress server_address;
  Ipv4Address ip_address{};
  Ipv4Address ip_mask{};
  shared::SessionCipher session_cipher{};
  runtime::Sender<bool> ping_status_sender;
  runtime::Receiver<bool> ping_status_receiver;
};

// "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const SocketAddress& address);
// With an IPv6 address's scope id and flow information.
boost::asio::ip::udp::endpoint to_endpoint(const SocketAddress& address);

// The session on the given environment. Its data path (pumps, relay, ping
// cycles) runs on a thread of its own; the session task waits on the
// calling runtime.
boost::asio::awaitable<void> run_vpn_session_in(VpnSessionInputs inputs, SessionEnvironment environment);

// The session as the service runs it, with the real adapter layer and its
// reports going to `send_to_app`. `set_network_profile_private` is the
// service's blocking job that makes the adapter's network Private; the
// session runs it on the blocking pool once the first ping is answered.
boost::asio::awaitable<void> run_vpn_session(tap_windows::TapAdapter adapter, SocketAddress server_address,
                                             Ipv4Address ip_address, Ipv4Address ip_mask,
                                             shared::SessionCipher session_cipher, ReportSender send_to_app,
                                             runtime::Sender<bool> ping_status_sender,
                                             runtime::Receiver<bool> ping_status_receiver,
                                             std::function<void()> set_network_profile_private);

}  // namespace client
