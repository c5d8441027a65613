#include "windows_vpn_service/message_loop.hpp"

#include "base/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "windows_vpn_service/service_log.hpp"

namespace windows_vpn_service {

namespace {

using boost::asio::awaitable;

struct LoopState {
  AdapterSlot adapter;
  runtime::JoinHandle<void> session;
};

awaitable<void> wait_for_stop(ControlEventReceiver& control_events) {
  // A signal and a closed channel end the loop alike.
  (void)co_await control_events.recv();
}

awaitable<void> run_speed_limit_job(std::function<void(ipc::Ipv4Address, std::uint32_t)> job,
                                    ipc::Ipv4Address ip_address, std::uint32_t bits_per_second) {
  // Named first: g++ 12 destroys a capturing lambda twice when it is a
  // temporary inside a co_await expression.
  auto blocking_job = [job = std::move(job), ip_address, bits_per_second] { job(ip_address, bits_per_second); };
  co_await runtime::spawn_blocking(std::move(blocking_job));
}

void abort_session(LoopState& state, std::string_view warning) {
  if (!state.session.valid()) return;
  runtime::JoinHandle<void> session = std::move(state.session);
  base::log::warn(SERVICE_LOG_TARGET, "{}", warning);
  // A request only: the old session ends at its next suspension point.
  session.abort();
}

void log_handling_error(const std::string& message) {
  base::log::error(SERVICE_LOG_TARGET, "Error while handling message from app: {}", message);
}

void handle_create_or_open_tap(const ipc::ToServiceMessages::CreateOrOpenTap& m, LoopState& state,
                               const ipc::Sender& to_app, const LoopEnvironment& env) {
  abort_session(state, "VPN task already started, stopping it");
  if (auto r = env.install_and_open_tap_device(state.adapter); !r) return log_handling_error(r.error());
  if (!m.reply_with_mac_address) return;
  auto mac = env.get_tap_mac(*state.adapter);
  if (!mac) return log_handling_error(mac.error());
  auto sent = ipc::send_to_app(to_app, ipc::ToAppMessages{ipc::ToAppMessages::TapMacAddress{*mac}});
  if (!sent) return log_handling_error(sent.error().display());
}

void handle_start_vpn(const ipc::ToServiceMessages::StartVpn& m, LoopState& state, const ipc::Sender& to_app,
                      const LoopEnvironment& env, const runtime::Executor& executor) {
  abort_session(state, "VPN task already started, restarting it");
  if (auto r = env.install_and_open_tap_device(state.adapter); !r) return log_handling_error(r.error());
  tap_windows::TapAdapter adapter = std::move(*state.adapter);
  state.adapter.reset();
  const ipc::VpnParameters& p = m.parameters;
  runtime::spawn(executor, run_speed_limit_job(env.set_speed_limit_policy, p.ip_address, p.speed_limit_bits_per_second))
      .detach();
  auto [ping_tx, ping_rx] = runtime::unbounded_channel<bool>();
  state.session =
      runtime::spawn(executor, env.run_vpn_session(std::move(adapter), p.server_address, p.ip_address, p.ip_mask,
                                                   p.session_cipher, to_app, std::move(ping_tx), std::move(ping_rx)));
}

awaitable<void> handle_messages(AppMessageReceiver& app_messages, LoopState& state, const ipc::Sender& to_app,
                                const LoopEnvironment& env) {
  auto executor = co_await runtime::current_executor();
  for (;;) {
    auto message = co_await app_messages.recv();
    if (!message) co_return;
    // Each message is handled to its end without suspending, so a stop
    // signal is acted on only between messages.
    if (std::holds_alternative<ipc::ToServiceMessages::Shutdown>(message->value)) co_return;
    if (const auto* tap = std::get_if<ipc::ToServiceMessages::CreateOrOpenTap>(&message->value))
      handle_create_or_open_tap(*tap, state, to_app, env);
    else if (const auto* start = std::get_if<ipc::ToServiceMessages::StartVpn>(&message->value))
      handle_start_vpn(*start, state, to_app, env, executor);
    // A queued message is received without suspending: without this turn a
    // stop that came meanwhile would wait for the whole queue.
    co_await runtime::yield_now();
  }
}

}  // namespace

awaitable<void> run_service_message_loop(ControlEventReceiver& control_events, AppMessageReceiver& app_messages,
                                         const ipc::Sender& to_app, const LoopEnvironment& environment) {
  LoopState state;
  co_await runtime::select(wait_for_stop(control_events), handle_messages(app_messages, state, to_app, environment));
  // The session handle is let go without an abort: a running session goes
  // on until the runtime shuts down. The adapter, if still here, closes.
  state.session.detach();
}

}  // namespace windows_vpn_service
