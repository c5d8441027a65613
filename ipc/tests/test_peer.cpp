// The service side of the two-process channel tests.
//
//   ipc_test_peer serve <server-name>
//     Connects, hands over the sending end of a fresh channel in
//     SetToServiceSender and answers every message on it:
//       CreateOrOpenTap(flag) -> TapMacAddress(flag 00 00 00 00 n), n counting up
//       StartVpn              -> TapMacAddress(first six bytes of session_id)
//       Shutdown              -> StatusReportFirsPingSucceed
//       a decode failure      -> StatusReportVpnPingFailed (after printing it)
//     Exits 0 once the app has let go of that sending end.
//   ipc_test_peer handshake <server-name>
//     Connects, sends SetToServiceSender and waits to be killed.

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/app_messages.hpp"
#include "ipc/router.hpp"

namespace {

using namespace ipc;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

int fail(int code, const std::string& what) {
  std::fprintf(stderr, "ipc_test_peer: %s\n", what.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail(64, "usage: ipc_test_peer serve|handshake <server-name>");
  const std::string mode = argv[1];

  auto to_app = connect(argv[2]);
  if (!to_app) return fail(2, "connect: " + to_app.error().display());
  auto fresh = channel();
  if (!fresh) return fail(2, "channel: " + fresh.error().display());
  Sender kept_copy = fresh->sender;
  auto sent = send_to_app(*to_app, ToAppMessages{ToAppMessages::SetToServiceSender{fresh->sender}});
  if (!sent) return fail(3, "send_to_app: " + sent.error().display());
  if (kept_copy.holds_handle()) return fail(4, "a handle of the handed-over end is left");

  if (mode == "handshake") {
    for (;;) ::pause();
  }

  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::uint8_t count = 0;
  const Sender reply_to = *to_app;

  Router::global().add_route(
      std::move(fresh->receiver), decode_to_service_message,
      [&](std::expected<ToServiceMessages, SerializationError> r) {
        std::optional<ToAppMessages> reply;
        if (!r) {
          std::fprintf(stderr, "ipc_test_peer: %s\n", r.error().display().c_str());
          reply = ToAppMessages{ToAppMessages::StatusReportVpnPingFailed{}};
        } else {
          std::visit(Overloaded{
                         [&](const ToServiceMessages::CreateOrOpenTap& m) {
                           tap_windows::MacAddress mac;
                           mac.bytes = {
                               m.reply_with_mac_address ? std::uint8_t{1} : std::uint8_t{0}, 0, 0, 0, 0, count++};
                           reply = ToAppMessages{ToAppMessages::TapMacAddress{mac}};
                         },
                         [&](const ToServiceMessages::StartVpn& m) {
                           tap_windows::MacAddress mac;
                           std::memcpy(mac.bytes.data(), m.parameters.session_cipher.session_id.data(), 6);
                           reply = ToAppMessages{ToAppMessages::TapMacAddress{mac}};
                         },
                         [&](const ToServiceMessages::Shutdown&) {
                           reply = ToAppMessages{ToAppMessages::StatusReportFirsPingSucceed{}};
                         },
                     },
                     r->value);
        }
        if (auto s = send_to_app(reply_to, std::move(*reply)); !s) {
          std::fprintf(stderr, "ipc_test_peer: reply: %s\n", s.error().display().c_str());
        }
      },
      [&] {
        std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
      });

  std::unique_lock lock(mutex);
  if (!released_cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; })) {
    return fail(5, "the route was never released");
  }
  return 0;
}
