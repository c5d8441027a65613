#pragma once
// The app's link to the admin service: the service is started on demand
// with the name of a one-shot message server, and once it has handed over
// its sending end every message it sends is republished on an in-process
// broadcast that the commands read their replies from.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "commands/command_error.hpp"
#include "ipc/app_messages.hpp"
#include "ipc/channel.hpp"
#include "ipc/router.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mutex.hpp"
#include "runtime/types.hpp"
#include "shell/app.hpp"
#include "windows_vpn_service/service_control.hpp"

namespace commands {

inline constexpr std::string_view COMMANDS_LOG_TARGET = "quarro_lan_client::commands";

inline constexpr std::size_t REPLIES_CAPACITY = 16;
inline constexpr std::chrono::milliseconds REPLY_WAIT_LIMIT{10000};
// The service's first message may come after a driver installation on a
// cold start; the limit only keeps a service that never connects from
// holding the lock for good.
inline constexpr std::chrono::milliseconds FIRST_MESSAGE_LIMIT{60000};

inline constexpr std::string_view NOT_SET_TO_SERVICE_SENDER_TEXT =
    "The initial message sent from service is not a `ToAppMessages::SetToServiceSender`";
inline constexpr std::string_view FAILED_TO_STOP_TEXT = "Failed to stop the service";
inline constexpr std::string_view NUL_IN_START_ARGUMENT_TEXT = "start argument contains a nul byte";

// The manager and the service, opened together; the service handle is
// closed first.
struct OpenedService {
  windows_vpn_service::ScHandle manager;
  windows_vpn_service::ScHandle service;
};

// What the link asks of the Service Control Manager. The real operations go
// to the manager; tests put their own in.
struct ServiceOperations {
  // Connects with SC_MANAGER_CONNECT and opens "Quarro LAN" with `access`.
  std::function<std::expected<OpenedService, windows_vpn_service::ServiceError>(std::uint32_t access)> open;
  // The current state (QueryServiceStatusEx).
  std::function<std::expected<std::uint32_t, windows_vpn_service::ServiceError>(const OpenedService&)> query_state;
  std::function<std::expected<void, base::Error>(const OpenedService&, bool wait)> send_stop_and_wait;
  // StartServiceW with these arguments.
  std::function<std::expected<void, windows_vpn_service::ServiceError>(const OpenedService&,
                                                                       std::span<const std::u16string> args)>
      start;
  std::function<std::expected<void, base::Error>(bool wait)> stop_service_by_name;
};

ServiceOperations real_service_operations();

// Completes once the given time has passed.
using ReplyTimer = std::function<runtime::awaitable<void>(std::chrono::milliseconds)>;

struct LinkSettings {
  ServiceOperations service = real_service_operations();
  std::chrono::milliseconds reply_wait_limit = REPLY_WAIT_LIMIT;
  // Empty: the runtime's timer.
  ReplyTimer reply_timer;
  std::chrono::milliseconds first_message_limit = FIRST_MESSAGE_LIMIT;
  // Null: the process-wide router.
  ipc::Router* router = nullptr;
};

using Replies = runtime::BroadcastReceiver<ipc::ToAppMessages>;
using RepliesSender = runtime::BroadcastSender<ipc::ToAppMessages>;

struct ServiceConnection {
  // The end the service handed over; letting go of it ends the service.
  ipc::Sender to_service;
  // Its read position persists from one command to the next.
  Replies replies;
};

using ServiceSlot = std::optional<ServiceConnection>;

// A shared handle: copies share one lock and one slot.
class ServiceControl {
  struct State;

 public:
  // Holds the lock; the slot may be used while it lives.
  class Locked {
   public:
    ServiceSlot& slot() const;

   private:
    friend class ServiceControl;
    Locked(std::shared_ptr<State> state, runtime::AsyncMutexGuard guard)
        : state_(std::move(state)), guard_(std::move(guard)) {}
    std::shared_ptr<State> state_;
    runtime::AsyncMutexGuard guard_;
  };

  // Waits behind earlier holders.
  runtime::awaitable<Locked> lock() const;
  const LinkSettings& settings() const;
  // Tasks queued for the lock now (a snapshot).
  std::size_t waiters() const;

 private:
  friend ServiceControl new_service_control(LinkSettings settings);
  explicit ServiceControl(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// No link yet.
ServiceControl new_service_control();
ServiceControl new_service_control(LinkSettings settings);

// Makes sure `slot` (locked by the caller through `control`) holds a link,
// starting the service when it holds none.
runtime::awaitable<std::expected<void, CommandError>> ensure_service_connection(const shell::AppHandle& app,
                                                                                const ServiceControl& control,
                                                                                ServiceSlot& slot);

// stop_service_by_name with waiting, on the blocking pool.
runtime::awaitable<std::expected<void, base::Error>> stop_service_and_wait(const LinkSettings& settings);

// What the router keeps for the link's route.
struct ToAppRoute {
  std::weak_ptr<shell::App> app;
  std::optional<ServiceControl> control;
  std::optional<RepliesSender> to_replies;
};

// One delivery of the route: a decoded message is published, a decode
// failure logged.
void forward_to_app_message(ToAppRoute& route, std::expected<ipc::ToAppMessages, ipc::SerializationError> message);
// The route has ended: the link is cleared under the lock, then the
// broadcast is closed. Blocks the calling (router) thread meanwhile.
void clear_service_connection(ToAppRoute& route);
runtime::awaitable<void> reset_service_connection(ServiceControl control);

}  // namespace commands
