/*
 * Implements the app's link to the admin service. ServiceControl is a shared handle to one async
 * mutex, one optional connection slot and fixed settings. A caller holding the lock runs
 * ensure_service_connection to fill an empty slot. It creates a one-shot server, restarts the
 * service with that server's name on the blocking pool, and waits for a first message that hands
 * over the sending end. The receiving end is then given to the router, which republishes
 * deliveries on a broadcast the slot reads from. When the route ends, clear_service_connection
 * empties the slot under the lock and only then closes the broadcast.
 */
#include "commands/service_connection.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/service_control.hpp"
#include "platform/utf16.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task.hpp"

namespace commands {

namespace scm = platform::scm;
namespace wvs = windows_vpn_service;

// Shared by every copy of a ServiceControl; the settings never change after construction.
struct ServiceControl::State {
  explicit State(LinkSettings s) : settings(std::move(s)) {}
  runtime::AsyncMutex mutex;
  ServiceSlot slot;
  const LinkSettings settings;
};

ServiceSlot& ServiceControl::Locked::slot() const { return state_->slot; }

runtime::awaitable<ServiceControl::Locked> ServiceControl::lock() const {
  // The state is copied into the coroutine before suspending, so it outlives the wait even if this
  // handle is gone. The returned Locked then keeps it alive for as long as the guard is held.
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  co_return Locked(std::move(state), std::move(guard));
}

const LinkSettings& ServiceControl::settings() const { return state_->settings; }

std::size_t ServiceControl::waiters() const { return state_->mutex.waiter_count(); }

ServiceControl new_service_control() { return new_service_control(LinkSettings{}); }

ServiceControl new_service_control(LinkSettings settings) {
  return ServiceControl(std::make_shared<ServiceControl::State>(std::move(settings)));
}

ServiceOperations real_service_operations() {
  ServiceOperations ops;
  // The manager is opened with connect access only; `access` applies to the service handle alone.
  ops.open = [](std::uint32_t access) -> std::expected<OpenedService, wvs::ServiceError> {
    auto manager = wvs::open_sc_manager(scm::SC_MANAGER_CONNECT);
    if (!manager) return std::unexpected(manager.error());
    auto service = wvs::open_vpn_service(*manager, access);
    if (!service) return std::unexpected(service.error());
    return OpenedService{std::move(*manager), std::move(*service)};
  };
  ops.query_state = [](const OpenedService& opened) -> std::expected<std::uint32_t, wvs::ServiceError> {
    auto status = scm::query_service_status_ex(opened.service.get(), scm::SC_STATUS_PROCESS_INFO);
    if (!status) return std::unexpected(wvs::ServiceError::winapi(status.error()));
    return status->current_state;
  };
  ops.send_stop_and_wait = [](const OpenedService& opened, bool wait) {
    return wvs::send_stop_and_wait(opened.service, wait);
  };
  ops.start = [](const OpenedService& opened,
                 std::span<const std::u16string> args) -> std::expected<void, wvs::ServiceError> {
    // The pointer array points into `args`, so those strings must outlive the start call.
    std::vector<const char16_t*> argv;
    argv.reserve(args.size());
    for (const auto& a : args) argv.push_back(a.c_str());
    auto started = scm::start_service(opened.service.get(), static_cast<std::uint32_t>(argv.size()), argv.data());
    if (!started) return std::unexpected(wvs::ServiceError::winapi(started.error()));
    return {};
  };
  ops.stop_service_by_name = [](bool wait) { return wvs::stop_service_by_name(wait); };
  return ops;
}

namespace {

// Steps 4 to 7: a running service (left over from an earlier run, say) is
// stopped first, so that it connects to this server and no other.
std::expected<void, base::Error> restart_service(const ServiceOperations& ops, const std::vector<std::string>& args) {
  // Any failure ends the restart at that step. The service is started only after any stop has
  // finished.
  auto opened = ops.open(wvs::LINK_SERVICE_ACCESS);
  if (!opened) return std::unexpected(opened.error().to_error());
  auto state = ops.query_state(*opened);
  if (!state) return std::unexpected(state.error().to_error());
  // Every state but stopped, pending ones included, is stopped with waiting before the new start.
  if (*state != scm::SERVICE_STOPPED) {
    auto stopped = ops.send_stop_and_wait(*opened, true);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
  }
  std::vector<std::u16string> wide;
  wide.reserve(args.size());
  for (const auto& a : args) {
    // A NUL would end the wide argument early where it is read as a C string, so the restart fails
    // instead.
    if (a.find('\0') != std::string::npos) return std::unexpected(base::Error(std::string(NUL_IN_START_ARGUMENT_TEXT)));
    wide.push_back(platform::to_utf16(a));
  }
  auto started = ops.start(*opened, wide);
  if (!started) return std::unexpected(started.error().to_error());
  return {};
}

ipc::Router& router_of(const LinkSettings& settings) {
  // A null router in the settings means the process-wide one.
  return settings.router != nullptr ? *settings.router : ipc::Router::global();
}

}  // namespace

runtime::awaitable<std::expected<void, CommandError>> ensure_service_connection(const shell::AppHandle& app,
                                                                                const ServiceControl& control,
                                                                                ServiceSlot& slot) {
  // An existing link is reused as is; its route clears the slot when the service's end closes.
  if (slot) co_return std::expected<void, CommandError>{};

  // The server is created before the restart so its name can go on the service's command line.
  auto created = ipc::OneShotServer::create();
  if (!created) co_return std::unexpected(CommandError::io(std::move(created.error())));

  auto log_dir = app->app_log_dir();
  if (!log_dir) co_return std::unexpected(CommandError::shell(std::move(log_dir.error())));

  const LinkSettings& settings = control.settings();
  // The service receives four arguments: "--logging-directory", the log directory,
  // "--ipc-server-name" and the server name.
  std::vector<std::string> args{"--logging-directory", log_dir->string(), "--ipc-server-name", created->name};
  auto restart = [ops = settings.service, args = std::move(args)] { return restart_service(ops, args); };
  // The SCM calls block, so they run on the blocking pool with their own copies of the operations
  // and arguments.
  auto restarted = co_await runtime::spawn_blocking(std::move(restart));
  if (!restarted) co_return std::unexpected(CommandError::service(std::move(restarted.error())));

  // The server moves into the job. accept_for waits up to first_message_limit, 60 seconds by
  // default, for the service to connect and send its first message.
  auto accept = [server = std::move(created->server), bound = settings.first_message_limit]() mutable {
    return server.accept_for(bound);
  };
  auto accepted = co_await runtime::spawn_blocking(std::move(accept));
  if (!accepted) co_return std::unexpected(CommandError::ipc(std::move(accepted.error())));
  auto first = ipc::decode_to_app_message(std::move(accepted->first_message));
  if (!first) co_return std::unexpected(CommandError::ipc(ipc::ChannelError::encoding(first.error())));

  auto* handed_over = std::get_if<ipc::ToAppMessages::SetToServiceSender>(&first->value);
  // Any other first message leaves no sending end, so the service is stopped and its receiving end
  // dropped. The error is either the stop failure with context added or the wrong-message text.
  if (handed_over == nullptr) {
    auto stopped = co_await stop_service_and_wait(settings);
    accepted->receiver = ipc::Receiver();
    if (!stopped)
      co_return std::unexpected(
          CommandError::service(std::move(stopped.error()).context(std::string(FAILED_TO_STOP_TEXT))));
    co_return std::unexpected(CommandError::service(base::Error(std::string(NOT_SET_TO_SERVICE_SENDER_TEXT))));
  }

  // The receiver made here goes into the slot, so replies are read from the first message after
  // the handover.
  auto [to_replies, replies] = runtime::broadcast<ipc::ToAppMessages>(REPLIES_CAPACITY);
  // The route holds the app weakly and keeps its own ServiceControl copy for clearing the link
  // later.
  auto route = std::make_shared<ToAppRoute>(ToAppRoute{app, control, std::move(to_replies)});
  router_of(settings).add_route(
      std::move(accepted->receiver), ipc::decode_to_app_message,
      [route](std::expected<ipc::ToAppMessages, ipc::SerializationError> message) {
        forward_to_app_message(*route, std::move(message));
      },
      [route] { clear_service_connection(*route); });
  // The route is registered before this line, but any clearing it triggers waits for the lock, so
  // it runs only after this holder releases it.
  slot.emplace(ServiceConnection{std::move(handed_over->sender), std::move(replies)});
  co_return std::expected<void, CommandError>{};
}

runtime::awaitable<std::expected<void, base::Error>> stop_service_and_wait(const LinkSettings& settings) {
  // Stops by service name with waiting, on a copy of the operations, when no open handle is at
  // hand.
  auto stop = [ops = settings.service] { return ops.stop_service_by_name(true); };
  co_return co_await runtime::spawn_blocking(std::move(stop));
}

void forward_to_app_message(ToAppRoute& route, std::expected<ipc::ToAppMessages, ipc::SerializationError> message) {
  if (!message) {
    base::log::error(COMMANDS_LOG_TARGET, "{}", message.error().display());
    return;
  }
  // Without a reader the value is dropped, and a sending end in it with it.
  if (route.to_replies) (void)route.to_replies->send(std::move(*message));
}

runtime::awaitable<void> reset_service_connection(ServiceControl control) {
  // Waits behind any command holding the lock, so a running command never sees its slot emptied
  // mid-use.
  auto locked = co_await control.lock();
  // Released here, under the lock: to_service closes, replies lets go.
  locked.slot().reset();
}

void clear_service_connection(ToAppRoute& route) {
  auto app = route.app.lock();
  // Skipped when the app is gone, the control was already released, or the runtime has stopped,
  // since nothing could then run the reset.
  if (app && route.control && !app->runtime().context().stopped()) {
    try {
      auto reset = runtime::spawn(app->runtime().executor(), reset_service_connection(*route.control));
      // Blocks this router thread until the reset has finished on the runtime.
      reset.wait_blocking();
    } catch (const std::exception& e) {
      // Only a runtime that is shutting down gets here; the app is ending.
      base::log::debug(COMMANDS_LOG_TARGET, "link not reset: {}", e.what());
    }
  }
  // The route drops its control copy and app reference before the broadcast closes.
  route.control.reset();
  app.reset();
  // Last: readers see the broadcast close only once the link is gone.
  route.to_replies.reset();
}

}  // namespace commands
