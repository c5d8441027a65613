/*
 * Runs the service process. service_main turns the wide argv into UTF-8 and parses it, and
 * drive_service builds a runtime and blocks on run_service. run_service sets up the log, removes a
 * stale speed-limit policy in the background, registers the control handler and reports Running.
 * It then connects to the app over IPC and routes the app's messages into a channel that the
 * message loop reads. When the loop returns, it removes the policy, reports Stopped and drops its
 * channel ends. Every outside effect goes through ServiceEnvironment, so the same path can run
 * with substitute hooks.
 */
#include "windows_vpn_service/service_main.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "ipc/router.hpp"
#include "platform/utf16.hpp"
#include "process_entry/panic_hook.hpp"
#include "runtime/runtime.hpp"
#include "windows_vpn_service/service_log.hpp"

namespace windows_vpn_service {

namespace {

// parse_service_args reads the parsed values in this same order: logging directory first, then
// server name.
constexpr std::array<process_entry::OptionDef, 2> kServiceOptions{{
    {"--logging-directory", "service logging directory", true, "logging-directory"},
    {"--ipc-server-name", "IPC server (the app) name to connect to", true, "ipc-server-name"},
}};
constexpr std::string_view kServiceDescription = "Quarro VPN service for setting up TAP device as admin";

// Panics with the wording an unwrap of an error result uses, at the caller's location, so every
// such failure reads alike.
[[noreturn]] void unwrap_failed(const std::string& debug_form,
                                std::source_location location = std::source_location::current()) {
  base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: {}", debug_form), location);
}

}  // namespace

std::string fmt_service_usage_text(std::span<const std::string> command_name) {
  return process_entry::fmt_usage_text(command_name, kServiceOptions, kServiceDescription);
}

std::expected<ServiceArgs, process_entry::EarlyExit> parse_service_args(std::span<const std::string> args) {
  // The first argument is the command name and is used only in usage text. An empty list parses no
  // options and uses an empty name.
  std::vector<std::string> command{args.empty() ? std::string() : args[0]};
  auto parsed = process_entry::parse_command_line(command, args.empty() ? args : args.subspan(1), kServiceOptions,
                                                  kServiceDescription);
  if (!parsed) return std::unexpected(parsed.error());
  // Both values are dereferenced, so a command line missing either option must already have been
  // turned into an EarlyExit by the parser.
  return ServiceArgs{*parsed->values[0], *parsed->values[1]};
}

void forward_to_service_message(RouteEnds& ends,
                                std::expected<ipc::ToServiceMessages, ipc::SerializationError> message) {
  // A decode failure is logged and dropped, so one bad message does not end the route.
  if (!message) {
    base::log::error(SERVICE_LOG_TARGET, "{}", message.error().display());
    return;
  }
  // A loop that has let go of the channel just drops the message.
  if (ends.app_messages) (void)ends.app_messages->send(std::move(*message));
}

// Called when the router releases the route. The loop gets a StopSignal, as if from the manager,
// and both senders held for the route are dropped.
void release_route(RouteEnds& ends) {
  if (ends.control_events) (void)ends.control_events->send(StopSignal{});
  ends.control_events.reset();
  ends.app_messages.reset();  // closes the app-message channel
}

boost::asio::awaitable<std::expected<void, base::Error>> run_service(ServiceArgs args, ServiceEnvironment environment) {
  process_entry::install_panic_hook();
  // The same identity drives both the log file's checks and the connection, which accepts only a
  // server run by that user.
  const platform::files::FileIdentity starter =
      environment.starting_user.value_or(platform::files::own_file_identity());
  (void)setup_service_log(args.logging_directory, starter);  // without a log the service still serves

  // A run that was killed could not remove its speed-limit policy: that goes
  // first, and this run's own policy waits for it.
  auto stale_removed = std::make_shared<std::promise<void>>();
  // Shared so that every wrapped policy setter waits on the one completion signal.
  std::shared_future<void> stale_gone = stale_removed->get_future().share();
  // Named, and apart from the co_await: g++ 12 destroys a capturing lambda
  // temporary of a co_await expression twice.
  auto remove_stale = [remove = environment.remove_stale_speed_limit_policy, stale_removed] {
    remove();
    stale_removed->set_value();
  };
  const runtime::Executor executor = co_await runtime::current_executor();
  // If the blocking task cannot be submitted, the stale removal is skipped and the promise is set
  // here, so setters do not wait forever.
  if (!runtime::submit_blocking(executor, std::move(remove_stale))) stale_removed->set_value();
  environment.loop.set_speed_limit_policy = [set = std::move(environment.loop.set_speed_limit_policy), stale_gone](
                                                ipc::Ipv4Address ip, std::uint32_t bits_per_second) {
    // Blocks the calling thread until the stale removal has finished, which keeps the two policy
    // changes in order.
    stale_gone.wait();
    set(ip, bits_per_second);
  };

  auto [control_tx, control_rx_value] = runtime::unbounded_channel<StopSignal>();
  // Kept in optionals so they are dropped at a chosen point near the end rather than at scope
  // exit.
  std::optional<ControlEventSender> control_tx_kept(std::move(control_tx));
  std::optional<ControlEventReceiver> control_rx(std::move(control_rx_value));

  // The handler gets its own heap copy of the sender, and the route holds another copy.
  auto status = environment.register_control_handler(*control_tx_kept);
  if (!status) co_return std::unexpected(status.error().to_error());
  // Running is reported before the IPC link exists. From here on, setup failures panic through
  // unwrap_failed rather than being returned.
  if (auto r = environment.report_service_running(*status); !r) co_return std::unexpected(r.error().to_error());

  auto to_service = ipc::channel();
  if (!to_service) unwrap_failed(to_service.error().debug());
  // Another user's server is not its starter's app: as when no app answers.
  auto connected = ipc::connect(args.ipc_server_name, starter.user);
  if (!connected) unwrap_failed(connected.error().debug());
  std::optional<ipc::Sender> to_app(std::move(*connected));
  auto sent = ipc::send_to_app(
      *to_app, ipc::ToAppMessages{ipc::ToAppMessages::SetToServiceSender{std::move(to_service->sender)}});
  if (!sent) unwrap_failed(sent.error().debug());

  auto [messages_tx, messages_rx_value] = runtime::unbounded_channel<ipc::ToServiceMessages>();
  std::optional<AppMessageReceiver> messages_rx(std::move(messages_rx_value));
  // Shared by the message callback and the release callback, which the router may call after this
  // frame has moved on.
  auto ends = std::make_shared<RouteEnds>();
  ends->control_events = *control_tx_kept;
  ends->app_messages = std::move(messages_tx);
  ipc::Router::global().add_route(
      std::move(to_service->receiver), ipc::decode_to_service_message,
      [ends](std::expected<ipc::ToServiceMessages, ipc::SerializationError> m) {
        forward_to_service_message(*ends, std::move(m));
      },
      [ends] { release_route(*ends); });

  co_await run_service_message_loop(*control_rx, *messages_rx, *to_app, environment.loop);

  // A failed removal is only logged as a warning, so Stopped is still reported.
  if (auto r = environment.remove_speed_limit_policy(); !r)
    base::log::warn(SERVICE_LOG_TARGET, "{}", r.error().display());
  auto stopped = environment.report_service_stopped(*status);

  // The channel ends are dropped after Stopped has been reported, and a failure of that report is
  // returned only once they are gone.
  messages_rx.reset();
  to_app.reset();  // the app's router sees the link close
  control_rx.reset();
  control_tx_kept.reset();
  if (!stopped) co_return std::unexpected(stopped.error().to_error());
  co_return std::expected<void, base::Error>{};
}

void service_main(std::uint32_t argc, char16_t** argv) {
  std::vector<std::u16string> wide;
  // Each argument is a nul-terminated UTF-16 string, so its length is counted up to the nul.
  for (std::uint32_t i = 0; i < argc; ++i) wide.emplace_back(argv[i], platform::u16_length(argv[i]));
  std::vector<std::string> args;
  for (const auto& w : wide) {
    auto text = platform::from_utf16(w);
    if (!text) {
      // No logger is installed yet: the record reaches no output.
      base::log::error(SERVICE_LOG_TARGET, "Invalid utf8: {}", platform::from_utf16_lossy(w));
      // Flushes the C streams by hand, because _exit skips the usual exit cleanup.
      std::fflush(nullptr);
      ::_exit(1);
    }
    args.push_back(std::move(*text));
  }
  // Uses the same message an out-of-range index would produce, since parsing needs the command
  // name at index 0.
  if (args.empty()) base::panic("index out of bounds: the len is 0 but the index is 0");
  auto parsed = parse_service_args(args);
  if (!parsed) unwrap_failed(parsed.error().debug());
  drive_service(std::move(*parsed), real_service_environment());
}

void drive_service(ServiceArgs args, ServiceEnvironment environment) {
  std::optional<runtime::Runtime> rt;
  try {
    // If constructing the runtime throws, the exception becomes a panic that carries its text.
    rt.emplace();
  } catch (const std::exception& e) {
    base::panicf("Failed building the Runtime: {}", e.what());
  }
  // The message loop blocks in driver installs and MAC reads: that must be
  // this thread, never a worker that sessions need.
  std::expected<void, base::Error> result =
      rt->block_on_this_thread(run_service(std::move(args), std::move(environment)));
  // The result is inspected only after shutdown, so an error panics with the runtime already
  // stopped.
  rt->shutdown();
  if (!result) unwrap_failed(result.error().debug());
}

}  // namespace windows_vpn_service
