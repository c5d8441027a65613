// The app side against a service side in another process (ipc_test_peer).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ipc/app_messages.hpp"
#include "ipc/router.hpp"
#include "test_support.hpp"

extern char** environ;

namespace ipc {
namespace {

using namespace std::chrono_literals;
using testing::TempHostRoot;

// What the app's route delivered, as text, and whether it was released.
class Inbox {
 public:
  void push(std::string text) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(text));
    changed_.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return !items_.empty(); })) return std::nullopt;
    std::string out = std::move(items_.front());
    items_.pop_front();
    return out;
  }
  bool wait_released() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> items_;
  bool released_ = false;
};

std::string describe(const std::expected<ToAppMessages, SerializationError>& r) {
  if (!r) return r.error().display();
  switch (r->value.index()) {
    case 0: return "SetToServiceSender";
    case 1: return "TapMacAddress(" + std::get<1>(r->value).mac_address.to_string() + ")";
    case 2: return "StatusReportFirsPingSucceed";
    default: return "StatusReportVpnPingFailed";
  }
}

pid_t start_peer(const std::string& mode, const std::string& name) {
  std::string program = IPC_TEST_PEER;
  char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The exit status of the peer, -1 when it did not end normally in time.
int wait_peer(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

struct Link {
  Sender to_service;
  std::shared_ptr<Inbox> inbox;
};

// The app's side of the start-up: accept, require SetToServiceSender, route
// the rest into an inbox.
std::optional<Link> accept_service(OneShotServer& server) {
  auto accepted = server.accept_for(10s);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().display();
  if (!accepted) return std::nullopt;
  auto first = decode_to_app_message(std::move(accepted->first_message));
  EXPECT_EQ(describe(first), "SetToServiceSender");
  if (!first || first->value.index() != 0) return std::nullopt;
  auto inbox = std::make_shared<Inbox>();
  Router::global().add_route(
      std::move(accepted->receiver), decode_to_app_message,
      [inbox](std::expected<ToAppMessages, SerializationError> r) { inbox->push(describe(r)); },
      [inbox] { inbox->release(); });
  return Link{std::get<0>(std::move(first->value)).sender, inbox};
}

TEST(TwoProcesses, WholeLinkLife) {
  TempHostRoot root;  // inherited by the peer through the environment
  auto created = OneShotServer::create();
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const pid_t peer = start_peer("serve", created->name);
  ASSERT_GT(peer, 0);
  auto link = accept_service(created->server);
  ASSERT_TRUE(link.has_value());
  Inbox& inbox = *link->inbox;

  // In order both ways.
  for (int i = 0; i < 20; ++i) {
    const bool flag = i % 2 == 1;
    ASSERT_TRUE(
        send_to_service(link->to_service, ToServiceMessages{ToServiceMessages::CreateOrOpenTap{flag}}).has_value());
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(inbox.pop(), fmt::format("TapMacAddress({:02X}:00:00:00:00:{:02X})", i % 2, i));
  }

  // A message the service cannot decode is reported there; the next one decodes.
  ASSERT_TRUE(link->to_service.send(Message{{0x00, 0x02}, {}}).has_value());
  VpnParameters p;
  p.server_address = SocketAddressV4{{198, 18, 0, 1}, 40000};
  p.session_cipher.session_id = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};
  p.speed_limit_bits_per_second = 1000000;
  ASSERT_TRUE(send_to_service(link->to_service, ToServiceMessages{ToServiceMessages::StartVpn{p}}).has_value());
  EXPECT_EQ(inbox.pop(), "StatusReportVpnPingFailed");
  EXPECT_EQ(inbox.pop(), "TapMacAddress(DE:AD:BE:EF:01:02)");

  // 1 MiB travels whole: Shutdown followed by bytes the decoder ignores.
  Message big{testing::pattern_bytes(1 << 20, 3), {}};
  big.payload[0] = 0x02;
  ASSERT_TRUE(link->to_service.send(std::move(big)).has_value());
  EXPECT_EQ(inbox.pop(), "StatusReportFirsPingSucceed");

  // Letting go of the handed-over end closes the service's receiving end:
  // its route is released, it exits, and our route is released in turn.
  { Sender gone = std::move(link->to_service); }
  EXPECT_EQ(wait_peer(peer), 0);
  EXPECT_TRUE(inbox.wait_released());
}

TEST(TwoProcesses, PeerProcessEndReleasesTheRoute) {
  TempHostRoot root;
  auto created = OneShotServer::create();
  ASSERT_TRUE(created.has_value());
  const pid_t peer = start_peer("handshake", created->name);
  ASSERT_GT(peer, 0);
  auto link = accept_service(created->server);
  ASSERT_TRUE(link.has_value());

  ASSERT_EQ(::kill(peer, SIGKILL), 0);
  ASSERT_EQ(::waitpid(peer, nullptr, 0), peer);
  EXPECT_TRUE(link->inbox->wait_released());
  auto sent = send_to_service(link->to_service, ToServiceMessages{ToServiceMessages::Shutdown{}});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().display(), "Ipc Disconnected.");
}

}  // namespace
}  // namespace ipc
