/*
 * Runs the VPN commands over a link to a separate service process. Each command locks the shared
 * ServiceControl, makes sure a link exists, sends one ToServiceMessages request, and then waits a
 * limited time on the replies stream for one message kind. While it waits, it closes any extra
 * sender endpoints the service hands over and drops unrelated messages. When the wait times out,
 * the service is stopped. connect_vpn also starts a detached task that turns later ping-failure
 * reports into an app event. preload_service sets up the link early and does not wait for an
 * answer.
 */
#include "commands/vpn_commands.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace commands {

namespace {

using ipc::ToAppMessages;

// The sending end a later SetToServiceSender carries is of no use here.
void close_carried_sender(const ToAppMessages::SetToServiceSender& message) { (void)message.sender.take_endpoint(); }

// Reads until a value of the awaited kind; a failed receive is a lost link.
template <typename Awaited>
runtime::awaitable<std::expected<Awaited, CommandError>> receive_reply(Replies& replies) {
  // Each pass consumes one message. A message that is neither a SetToServiceSender nor of the
  // awaited kind is dropped, so a reply of another kind that arrives first is not seen by later
  // waits.
  for (;;) {
    auto received = co_await replies.recv();
    // An empty receive means the replies stream has ended. This is reported as a lost link, not
    // retried.
    if (!received.has_value()) co_return std::unexpected(CommandError::lost_connection());
    ToAppMessages& message = received.value();
    if (auto* handed_over = std::get_if<ToAppMessages::SetToServiceSender>(&message.value)) {
      close_carried_sender(*handed_over);
      continue;
    }
    if (auto* reply = std::get_if<Awaited>(&message.value)) co_return std::move(*reply);
  }
}

// Result of a bounded wait. timed_out is true both when the stop after the timeout worked (the
// error is timeout) and when that stop failed (the error is a service error), so callers cannot
// tell a timeout from the error alone.
template <typename Awaited>
struct ReplyWait {
  std::expected<Awaited, CommandError> result;
  bool timed_out = false;
};

// The limit starts now; a value not read in time stays queued for the next
// wait. After the limit the service is stopped.
template <typename Awaited>
runtime::awaitable<ReplyWait<Awaited>> wait_for_reply(const LinkSettings& settings, Replies& replies) {
  // When settings provide a reply_timer, it builds the limit from reply_wait_limit; otherwise a
  // plain runtime::sleep of that length is used.
  auto limit = settings.reply_timer ? settings.reply_timer(settings.reply_wait_limit)
                                    : runtime::sleep(settings.reply_wait_limit);
  // The reply branch is listed first. Index 0 means the reply side finished before the limit,
  // whether with a value or with a lost link.
  auto ended = co_await runtime::select_biased(receive_reply<Awaited>(replies), std::move(limit));
  if (ended.index() == 0) co_return ReplyWait<Awaited>{std::move(std::get<0>(ended)), false};
  // After a timeout, the service is stopped before returning. If that stop fails, its error is
  // returned instead of the timeout error.
  auto stopped = co_await stop_service_and_wait(settings);
  if (!stopped) co_return ReplyWait<Awaited>{std::unexpected(CommandError::service(std::move(stopped.error()))), true};
  co_return ReplyWait<Awaited>{std::unexpected(CommandError::timeout()), true};
}

// The link (started when none is held), then `request` on it.
runtime::awaitable<std::expected<void, CommandError>> send_on_link(const shell::AppHandle& app,
                                                                   const ServiceControl& control, ServiceSlot& slot,
                                                                   const ipc::ToServiceMessages& request) {
  // Link errors pass through unchanged. A send failure is wrapped as an ipc CommandError.
  auto linked = co_await ensure_service_connection(app, control, slot);
  if (!linked) co_return linked;
  if (auto sent = ipc::send_to_service(slot->to_service, request); !sent)
    co_return std::unexpected(CommandError::ipc(std::move(sent.error())));
  co_return std::expected<void, CommandError>{};
}

}  // namespace

runtime::awaitable<std::expected<tap_windows::MacAddress, CommandError>> start_tap_and_get_mac_address(
    shell::AppHandle app, ServiceControl control) {
  // The lock is held through the send and the wait. Commands and preload on the same control
  // therefore run one at a time, and one command's reply cannot be taken by another.
  auto locked = co_await control.lock();
  ServiceSlot& slot = locked.slot();
  // The flag is true here, and a TapMacAddress reply is awaited. preload_service sends false and
  // waits for nothing.
  const ipc::ToServiceMessages request{ipc::ToServiceMessages::CreateOrOpenTap{true}};
  auto sent = co_await send_on_link(app, control, slot, request);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto wait = co_await wait_for_reply<ToAppMessages::TapMacAddress>(control.settings(), slot->replies);
  if (!wait.result) co_return std::unexpected(std::move(wait.result.error()));
  // Only the MAC address from the reply is returned.
  co_return wait.result->mac_address;
}

runtime::awaitable<std::expected<void, CommandError>> connect_vpn(shell::AppHandle app, ServiceControl control,
                                                                  ipc::VpnParameters parameters) {
  auto locked = co_await control.lock();
  ServiceSlot& slot = locked.slot();
  const ipc::ToServiceMessages request{ipc::ToServiceMessages::StartVpn{parameters}};
  auto sent = co_await send_on_link(app, control, slot, request);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Success is the first-ping-succeeded status. Any other status that arrives in the meantime is
  // dropped by receive_reply.
  auto wait = co_await wait_for_reply<ToAppMessages::StatusReportFirsPingSucceed>(control.settings(), slot->replies);
  // A lost link gets a notifier too; a timed-out one has been stopped.
  if (!wait.timed_out) {
    // The notifier is spawned on the current executor and detached, so it outlives this command.
    // It reads its own stream from replies.resubscribe(), and it is started before the wait result
    // is checked.
    auto executor = co_await runtime::current_executor();
    runtime::spawn_detached(executor, notify_ping_failed(app, slot->replies.resubscribe()));
  }
  if (!wait.result) co_return std::unexpected(std::move(wait.result.error()));
  co_return std::expected<void, CommandError>{};
}

// No lock is taken. The stop goes straight through the settings, and a failure is wrapped as a
// service error.
runtime::awaitable<std::expected<void, CommandError>> stop_vpn_service(ServiceControl control) {
  auto stopped = co_await stop_service_and_wait(control.settings());
  if (!stopped) co_return std::unexpected(CommandError::service(std::move(stopped.error())));
  co_return std::expected<void, CommandError>{};
}

runtime::awaitable<void> preload_service(shell::AppHandle app) {
  // try_get returns nothing when ServiceControl is not managed in the app state. Preload then logs
  // and ends, because it has no caller to report to.
  auto managed = app->state().try_get<ServiceControl>();
  if (!managed) {
    base::log::error(COMMANDS_LOG_TARGET, "Failed to preload service: {}", "the ServiceControl state is not managed");
    co_return;
  }
  ServiceControl control = *managed;
  auto locked = co_await control.lock();
  ServiceSlot& slot = locked.slot();
  // Link failures are logged, not returned. No link is held afterwards, so the next command tries
  // again.
  auto linked = co_await ensure_service_connection(app, control, slot);
  if (!linked) {
    base::log::error(COMMANDS_LOG_TARGET, "Failed to preload service: {}", linked.error().display());
    co_return;
  }
  // The service answers nothing to this one.
  const ipc::ToServiceMessages request{ipc::ToServiceMessages::CreateOrOpenTap{false}};
  // Only a failed send is logged. No reply is awaited.
  if (auto sent = ipc::send_to_service(slot->to_service, request); !sent)
    base::log::error(COMMANDS_LOG_TARGET, "Can't serialize `ToServiceMessages::CreateOrOpenTap`: {}",
                     sent.error().display());
}

// Runs until the replies stream ends. Each ping-failed report emits PING_FAILED_EVENT with a null
// payload, and a failed emit is logged without ending the loop. Handed-over sender endpoints are
// closed, and all other messages are ignored.
runtime::awaitable<void> notify_ping_failed(shell::AppHandle app, Replies replies) {
  for (;;) {
    auto received = co_await replies.recv();
    if (!received.has_value()) co_return;
    const ToAppMessages& message = received.value();
    if (std::holds_alternative<ToAppMessages::StatusReportVpnPingFailed>(message.value)) {
      if (auto emitted = app->emit(PING_FAILED_EVENT, shell::Json(nullptr)); !emitted)
        base::log::error(COMMANDS_LOG_TARGET, "Failed to notify app VPN client ping failed: {}",
                         emitted.error().display());
    } else if (auto* handed_over = std::get_if<ToAppMessages::SetToServiceSender>(&message.value)) {
      close_carried_sender(*handed_over);
    }
  }
}

}  // namespace commands
