/*
 * Routes the page's native command calls by name to coroutine tasks started detached on the app's
 * runtime. Each task first gathers what it needs: the managed ServiceControl, the decoded
 * arguments, or the calling window. If any of these is missing, it rejects the call with a plain
 * error message. Otherwise it awaits the command and answers through the responder: a CommandError
 * is rejected as its display string, and a success is resolved with the command's JSON value. The
 * call is moved into the task, so the caller's Invocation must not be used after a true return.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "commands/command_args.hpp"
#include "commands/command_error.hpp"
#include "commands/cookie_check.hpp"
#include "commands/service_connection.hpp"
#include "commands/vpn_commands.hpp"
#include "runtime/task.hpp"
#include "shell/command_args.hpp"

namespace commands {

namespace {

using shell::AppHandle;
using shell::Invocation;
using shell::Json;

// Rejects with the error's bare message as a JSON string, the same shape a serialized CommandError
// has.
void reject(const Invocation& call, const shell::Error& error) { call.responder.reject(Json(error.message)); }

std::expected<ServiceControl, shell::Error> service_control_of(const AppHandle& app, const Invocation& call) {
  // ServiceControl copies share one lock and slot, so every task works on the app's one link.
  auto managed = app->state().try_get<ServiceControl>();
  if (!managed)
    return std::unexpected(
        shell::Error(fmt::format("state not managed for command `{}`: ServiceControl", call.command)));
  return *managed;
}

// In the order the command takes them; the first failure is the answer.
std::expected<ipc::VpnParameters, shell::Error> vpn_parameters_of(const Invocation& call) {
  ipc::VpnParameters p;
  // The first missing or malformed argument becomes the rejection, and later arguments are not
  // examined.
  auto server = shell::command_arg(call, "serverAddress", decode_socket_address);
  if (!server) return std::unexpected(std::move(server.error()));
  p.server_address = *server;
  auto session_id = shell::command_arg(call, "sessionId", shell::decode_byte_array<16>);
  if (!session_id) return std::unexpected(std::move(session_id.error()));
  p.session_cipher.session_id = *session_id;
  auto key = shell::command_arg(call, "encryptionKey", shell::decode_byte_array<16>);
  if (!key) return std::unexpected(std::move(key.error()));
  p.session_cipher.encryption_key = *key;
  auto ip = shell::command_arg(call, "ipAddress", decode_ipv4_address);
  if (!ip) return std::unexpected(std::move(ip.error()));
  p.ip_address = *ip;
  auto mask = shell::command_arg(call, "ipMask", decode_ipv4_address);
  if (!mask) return std::unexpected(std::move(mask.error()));
  p.ip_mask = *mask;
  auto speed = shell::command_arg(call, "speedLimitBitsPerSecond", shell::decode_unsigned<std::uint32_t>);
  if (!speed) return std::unexpected(std::move(speed.error()));
  p.speed_limit_bits_per_second = *speed;
  return p;
}

// The success value is built by the caller beforehand and is discarded when the result is an
// error.
template <typename T>
void answer(const Invocation& call, std::expected<T, CommandError> result, Json success) {
  if (!result) {
    call.responder.reject(serialize_command_error(std::move(result.error())));
  } else {
    call.responder.resolve(std::move(success));
  }
}

runtime::awaitable<void> run_start_tap_and_get_mac_address(AppHandle app, Invocation call) {
  auto control = service_control_of(app, call);
  if (!control) {
    reject(call, control.error());
    co_return;
  }
  auto mac = co_await start_tap_and_get_mac_address(app, *control);
  // The MAC's bytes become a JSON array of numbers. On failure the array stays empty and is never
  // sent.
  Json bytes = Json::array();
  if (mac)
    for (auto b : mac->bytes) bytes.push_back(b);
  answer(call, std::move(mac), std::move(bytes));
}

runtime::awaitable<void> run_connect_vpn(AppHandle app, Invocation call) {
  auto control = service_control_of(app, call);
  if (!control) {
    reject(call, control.error());
    co_return;
  }
  // Arguments are decoded only after ServiceControl is found, so a missing state is reported ahead
  // of a bad argument.
  auto parameters = vpn_parameters_of(call);
  if (!parameters) {
    reject(call, parameters.error());
    co_return;
  }
  auto connected = co_await connect_vpn(app, *control, *parameters);
  answer(call, std::move(connected), Json(nullptr));
}

runtime::awaitable<void> run_stop_vpn_service(AppHandle app, Invocation call) {
  auto control = service_control_of(app, call);
  if (!control) {
    reject(call, control.error());
    co_return;
  }
  auto stopped = co_await stop_vpn_service(*control);
  answer(call, std::move(stopped), Json(nullptr));
}

runtime::awaitable<void> run_check_logged_in_cookie(AppHandle app, Invocation call) {
  (void)app;
  // Only a call made from a window can query its cookie store.
  if (!call.caller.window) {
    reject(call, shell::Error(std::string(NOT_A_WEBVIEW_WINDOW_TEXT)));
    co_return;
  }
  auto url = shell::command_arg(call, "url", decode_absolute_url);
  if (!url) {
    reject(call, url.error());
    co_return;
  }
  // Nothing rejects after this point: a failed cookie query comes back as false.
  const bool logged_in = co_await check_logged_in_cookie(call.caller.window, std::move(*url));
  call.responder.resolve(Json(logged_in));
}

using CommandTask = runtime::awaitable<void> (*)(AppHandle, Invocation);

struct Command {
  std::string_view name;
  CommandTask run;
};

// Matched exactly against the call's command; the names are distinct, so their order does not
// matter.
constexpr std::array<Command, 4> kCommands{{
    {"start_tap_and_get_mac_address", run_start_tap_and_get_mac_address},
    {"connect_vpn", run_connect_vpn},
    {"stop_vpn_service", run_stop_vpn_service},
    {"check_logged_in_cookie", run_check_logged_in_cookie},
}};

}  // namespace

bool dispatch_command(const AppHandle& app, Invocation& call) {
  for (const auto& command : kCommands) {
    if (command.name != call.command) continue;
    // The task takes a moved copy of the call and is not awaited. The call is answered from the
    // runtime once the task finishes.
    runtime::spawn_detached(app->runtime().executor(), command.run(app, std::move(call)));
    return true;
  }
  return false;
}

}  // namespace commands
