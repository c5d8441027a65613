/*
 * Runs one VPN session. run_vpn_session_in waits through runtime::select on the set-up-and-run
 * loop and the status loop, and logs the loop's error when that loop is the one that ended.
 * run_loop turns the adapter on, gives it its address, and opens and connects a UDP socket to the
 * relay server. It then shares the adapter and starts the two pumps, the broadcast relay and the
 * ping cycles, either on a data-path thread of its own or on the calling runtime. Pong values go
 * from the server-to-tap pump to the ping cycles over an unbounded channel, and ping results go
 * from the cycles to the status loop, which turns them into reports to the app.
 */
#include "client/session.hpp"

#include <netinet/in.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstring>
#include <memory>
#include <optional>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "client/tap_device.hpp"
#include "client/windows_broadcast.hpp"
#include "data_path.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "shared/tunnel_io.hpp"

namespace client {

namespace {

using boost::asio::ip::udp;

// Sends Ping and PongEcho as sealed messages on the session's connected socket, using its own copy
// of the cipher.
class SocketPingLink final : public PingLink {
 public:
  SocketPingLink(SharedSocket socket, const shared::SessionCipher& cipher)
      : socket_(std::move(socket)), cipher_(cipher) {}

  boost::asio::awaitable<bool> send_ping() override {
    auto sent =
        co_await shared::send_to_server(*socket_, cipher_, shared::ToServerMessages{shared::ToServerMessages::Ping{}});
    // A failed send only makes this attempt count as unanswered, and the cycle goes on to its
    // retry pause.
    co_return sent.has_value();
  }

  boost::asio::awaitable<void> send_pong_echo(std::uint32_t value) override {
    (void)co_await shared::send_to_server(*socket_, cipher_,
                                          shared::ToServerMessages{shared::ToServerMessages::PongEcho{value}});
  }

 private:
  SharedSocket socket_;
  shared::SessionCipher cipher_;
};

// The tasks a running session started. Letting go of them stops them
// without waiting for them to end: the ping cycles, then the reverse of the
// other three's start order.
// On the session's own data-path thread the pumps are tasks of that
// thread (DataPathTask), else tasks of the runtime.
struct PumpTask {
  runtime::JoinHandle<void> on_runtime;
  DataPathTask on_thread;

  // spawn_pump fills only one of the two members. Aborting both spares the caller from knowing
  // which one, and detach() lets go of the runtime handle without joining it.
  void abort() {
    on_runtime.abort();
    on_runtime.detach();
    on_thread.abort();
  }
};

// With own_thread, the executor must be the data-path thread's, as run_loop passes it, and the
// pump then runs on that executor directly instead of as a runtime task.
PumpTask spawn_pump(const runtime::Executor& executor, bool own_thread, boost::asio::awaitable<void> pump) {
  PumpTask task;
  if (own_thread) {
    task.on_thread = DataPathTask(executor, std::move(pump));
  } else {
    task.on_runtime = runtime::spawn(executor, std::move(pump));
  }
  return task;
}

struct SessionTasks {
  PumpTask server_to_tap;
  PumpTask tap_to_server;
  runtime::JoinHandle<void> relay;
  runtime::JoinHandle<void> ping_cycles;

  SessionTasks() = default;
  SessionTasks(const SessionTasks&) = delete;
  SessionTasks& operator=(const SessionTasks&) = delete;
  // Stops the tasks in the order given above: ping cycles, relay, then the pumps in reverse start
  // order, letting go of each runtime handle without waiting.
  ~SessionTasks() {
    for (auto* task : {&ping_cycles, &relay}) {
      task->abort();
      task->detach();
    }
    tap_to_server.abort();
    server_to_tap.abort();
  }
};

// Keeps the link and the Pong receiver in this coroutine's frame for as long as the cycles run,
// since run_ping_cycles only borrows them by reference.
boost::asio::awaitable<void> ping_server(SharedSocket socket, shared::SessionCipher cipher,
                                         runtime::Receiver<std::uint32_t> pongs, runtime::Sender<bool> ping_status,
                                         PingTiming timing) {
  SocketPingLink link(std::move(socket), cipher);
  co_await run_ping_cycles(link, pongs, ping_status, timing, steady_session_clock());
}

// Maps a Boost error code to the I/O error through its numeric value, which is read as an errno.
platform::IoError io_error_of(const boost::system::error_code& ec) { return platform::IoError::from_errno(ec.value()); }

// Returns only a set-up error. Once the tasks are started, it waits on the ping cycles, and their
// end is treated as fatal. It borrows inputs and moves the adapter out of them.
boost::asio::awaitable<ClientError> run_loop(VpnSessionInputs& inputs, const SessionEnvironment& environment) {
  // The adapter is connected before it gets its address, and either failure ends the session
  // before any socket or task exists.
  if (auto r = environment.set_media_connected(inputs.adapter); !r) co_return ClientError::turn_on_tap(r.error());
  if (auto r = environment.set_ipv4_address(inputs.adapter, inputs.ip_address, inputs.ip_mask); !r)
    co_return ClientError::set_ip(r.error());
  base::log::info("client", "TAP device started");
  base::log::info("client", "Connecting to server {}", socket_address_text(inputs.server_address));

  // Declared first: the thread ends last, once the tasks below have unwound.
  std::optional<DataPathThread> data_path;
  if (environment.data_path.own_thread) data_path.emplace();
  runtime::Executor executor = co_await runtime::current_executor();
  // The socket, the frame stream and the pumps are all bound to this executor, so with a data-path
  // thread their I/O completes on that thread.
  if (data_path) executor = data_path->executor();
  const PumpOptions pump_options = environment.data_path.pumps;
  const udp::endpoint server = to_endpoint(inputs.server_address);
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code ec;
  socket->open(server.protocol(), ec);
  // Binding to port 0 of the server's address family lets the system pick the local port. Each
  // step runs only if the one before it succeeded, so the code reported is the first failure's.
  if (!ec) socket->bind(udp::endpoint(server.protocol(), 0), ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) co_return ClientError::io(io_error_of(ec));
  (void)shared::UdpTransport::enlarge_buffers(*socket);
  // Connecting fixes the peer, so the pumps send and receive without naming the server each time.
  socket->connect(server, ec);
  if (ec) co_return ClientError::io(io_error_of(ec));

  // Unbounded, so the receiving pump never waits on the ping cycles; the cycles drop stale values
  // before each Ping.
  auto [pong_sender, pong_receiver] = runtime::unbounded_channel<std::uint32_t>();
  // The adapter leaves inputs here and from then on lives only in the shared tap.
  auto shared_tap = share_tap(std::move(inputs.adapter), executor, pump_options.tap_offloads);
  if (!shared_tap) {
    // The offload stream replaces the adapter's handle; one that cannot be
    // opened leaves the session without frames.
    if (pump_options.tap_offloads) co_return ClientError::io(shared_tap.error());
    base::panicf("Failed to register the TAP device: {}", shared_tap.error().display());
  }
  SharedTap tap = std::move(*shared_tap);

  SessionTasks tasks;
  const bool own_thread = data_path.has_value();
  // Started first, this pump takes the only Pong sender, while the ping cycles get the receiver.
  tasks.server_to_tap =
      spawn_pump(executor, own_thread,
                 pump_server_to_tap(socket, tap, std::move(pong_sender), inputs.session_cipher, pump_options));
  tasks.tap_to_server =
      spawn_pump(executor, own_thread, pump_tap_to_server(tap, socket, inputs.session_cipher, pump_options));
  // The relay and the ping cycles are runtime tasks even on the data-path thread's executor; only
  // the pumps become DataPathTask.
  tasks.relay = runtime::spawn(executor, relay_broadcast_packets(inputs.ip_address));
  tasks.ping_cycles = runtime::spawn(executor, ping_server(socket, inputs.session_cipher, std::move(pong_receiver),
                                                           inputs.ping_status_sender, environment.timing));
  (void)co_await tasks.ping_cycles.join();
  // run_ping_cycles loops without end, so its task ending here is treated as a fatal fault instead
  // of being returned as a session error.
  base::panic("the ping cycles of a VPN session ended");
}

}  // namespace

// IPv4 prints the octets and port directly. IPv6 uses Boost's text form inside brackets and leaves
// out the scope id and flow information.
std::string socket_address_text(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<SocketAddressV4>(&address))
    return fmt::format("{}.{}.{}.{}:{}", v4->ip[0], v4->ip[1], v4->ip[2], v4->ip[3], v4->port);
  const auto& v6 = std::get<SocketAddressV6>(address);
  return fmt::format("[{}]:{}", boost::asio::ip::address_v6(v6.ip).to_string(), v6.port);
}

udp::endpoint to_endpoint(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<SocketAddressV4>(&address)) return {boost::asio::ip::address_v4(v4->ip), v4->port};
  const auto& v6 = std::get<SocketAddressV6>(address);
  // The scope id goes into the address itself; the flow information is written afterwards through
  // the raw socket address.
  udp::endpoint endpoint(boost::asio::ip::address_v6(v6.ip, v6.scope_id), v6.port);
  // The endpoint type has no setter for the flow information.
  sockaddr_in6 raw;
  std::memcpy(&raw, endpoint.data(), sizeof raw);
  // The socket address holds the flow information in network byte order; for example, flow_info 1
  // is stored as the bytes 00 00 00 01.
  raw.sin6_flowinfo = htonl(v6.flow_info);
  std::memcpy(endpoint.data(), &raw, sizeof raw);
  return endpoint;
}

boost::asio::awaitable<void> run_ping_cycles(PingLink& link, runtime::Receiver<std::uint32_t>& pongs,
                                             const runtime::Sender<bool>& ping_status, const PingTiming& timing) {
  co_await run_ping_cycles(link, pongs, ping_status, timing, steady_session_clock());
}

boost::asio::awaitable<void> run_ping_cycles(PingLink& link, runtime::Receiver<std::uint32_t>& pongs,
                                             const runtime::Sender<bool>& ping_status, const PingTiming& timing,
                                             SessionClock& clock) {
  // Only the first answered cycle of the whole session sends false, so the app hears of success
  // once and of each failed cycle separately.
  bool first_ping_armed = true;
  for (;;) {
    bool answered = false;
    for (int attempt = 1; attempt <= kPingAttempts; ++attempt) {
      // A late answer to an earlier Ping never counts for this one. Dropped
      // before the Ping goes out: after it, the answer itself may already be
      // waiting (a near server answers while the send completes).
      while (pongs.try_recv().has_value()) {
      }
      // A Ping that cannot be sent skips the wait and counts as a failed attempt, going straight
      // to the retry pause.
      if (co_await link.send_ping()) {
        auto pong = co_await clock.receive_within(pongs, timing.pong_wait);
        if (pong) {
          co_await link.send_pong_echo(*pong);
          answered = true;
          break;
        }
      }
      // Even the last failed attempt pauses before the cycle's result is sent. With the defaults,
      // three unanswered attempts take at most 3 × (5 + 3) = 24 seconds before true is sent.
      base::log::info("client", "Ping failed, retrying in 3 seconds");
      co_await clock.sleep(timing.retry_pause);
    }
    if (!answered) {
      base::log::warn("client", "Ping failed after 3 re-tries, we have probably lost connection to the server");
      ping_status.send(true);
    } else if (first_ping_armed) {
      ping_status.send(false);
      first_ping_armed = false;
    }
    // Both answered and failed cycles wait here, so failures go on being reported once per cycle
    // for as long as they last.
    co_await clock.sleep(timing.cycle_pause);
  }
}

boost::asio::awaitable<void> run_status_loop(runtime::Receiver<bool>& ping_status, const ReportSender& send_to_app,
                                             const std::function<void()>& start_network_profile_private) {
  for (;;) {
    // An empty result means the channel closed, which ends the loop.
    auto failed = co_await ping_status.recv();
    if (!failed) co_return;
    // false marks the first answered cycle; the network profile change starts only after its
    // report has been delivered.
    if (!*failed) {
      auto sent = send_to_app(SessionReport::FirstPingSucceeded);
      if (!sent) {
        base::log::error("client", "Can't serialize `ToAppMessages::StatusReportFirsPingSucceed`: {}",
                         sent.error().debug());
        co_return;
      }
      start_network_profile_private();
    } else {
      auto sent = send_to_app(SessionReport::PingFailed);
      if (!sent) {
        base::log::error("client", "Can't serialize `ToAppMessages::StatusReportVpnPingFailed`: {}",
                         sent.error().debug());
        co_return;
      }
    }
  }
}

// run_loop and run_status_loop borrow inputs and environment from this frame, so both must end
// before it does.
boost::asio::awaitable<void> run_vpn_session_in(VpnSessionInputs inputs, SessionEnvironment environment) {
  auto ended = co_await runtime::select(
      run_loop(inputs, environment),
      run_status_loop(inputs.ping_status_receiver, environment.send_to_app, environment.start_network_profile_private));
  // Index 0 holds run_loop's ClientError; when the status loop ended first, nothing is logged.
  if (const auto* error = std::get_if<0>(&ended))
    base::log::info("quarro_lan_client::windows_vpn_service", "VPN task run ended with result: Err({})",
                    error->debug());
}

}  // namespace client
