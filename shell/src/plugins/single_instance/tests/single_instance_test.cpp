#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/io_error.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell_testing/fake_app.hpp"
#include "shell_testing/runtime_dir.hpp"

namespace {

namespace si = shell::plugins::single_instance;
namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kPeer = QUARRO_SINGLE_INSTANCE_PEER;
constexpr const char* kId = "si-test-app";

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SingleInstanceHandover, EncodesAndDecodes) {
  std::vector<std::string> args{"/opt/app/quarro-lan", "--", "b c", "\xc3\xa4"};
  auto data = si::encode_handover("/home/u/work dir", args);
  EXPECT_EQ(data, "/home/u/work dir|/opt/app/quarro-lan|--|b c|\xc3\xa4\0"s);
  auto back = si::decode_handover(bytes_of(data));
  EXPECT_EQ(back.cwd, "/home/u/work dir");
  EXPECT_EQ(back.args, args);

  struct Case {
    std::string data;
    std::string cwd;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/d|a\0ignored|b"s, "/d", {"a"}},  // ends at the first NUL
      {"/d|a|b", "/d", {"a", "b"}},       // no NUL: ends with the data
      {"\0"s, "", {}},
      {"", "", {}},
      {"/d||", "/d", {"", ""}},
      {"/\xff|\xc3", "/\xef\xbf\xbd", {"\xef\xbf\xbd"}},  // invalid UTF-8 replaced
  };
  for (const auto& c : cases) {
    auto h = si::decode_handover(bytes_of(c.data));
    EXPECT_EQ(h.cwd, c.cwd) << c.data;
    EXPECT_EQ(h.args, c.args) << c.data;
  }
}

struct Received {
  std::vector<std::string> args;
  std::string cwd;
  int calls = 0;
};

std::shared_ptr<shell::testing::FakeApp> make_app() {
  shell::Context context;
  context.identifier = kId;
  return std::make_shared<shell::testing::FakeApp>(context);
}

// Runs the peer in `cwd` with `extra` after the identifier; its exit status.
int run_peer(const fs::path& cwd, const std::vector<std::string>& extra) {
  std::vector<std::string> args{kPeer, kId};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(90);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kPeer, argv.data());
    ::_exit(91);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SingleInstancePlugin : public ::testing::Test {
 protected:
  shell::testing::ScopedRuntimeDir runtime_dir_;
  fs::path work_ = runtime_dir_.path() / "second start's dir";
  void SetUp() override { fs::create_directory(work_); }
};

TEST_F(SingleInstancePlugin, SecondStartHandsOverAndExitsZero) {
  auto app = make_app();
  Received got;
  auto plugin = si::init([&](const shell::AppHandle& handle, std::vector<std::string> args, std::string cwd) {
    EXPECT_EQ(handle.get(), app.get());
    got.args = std::move(args);
    got.cwd = std::move(cwd);
    ++got.calls;
  });
  ASSERT_TRUE(plugin->initialize(app));

  EXPECT_EQ(run_peer(work_, {"one", "two words"}), 0);
  // The send waits for the window's answer, so the job is queued by now;
  // the callback runs only on the main loop.
  EXPECT_EQ(got.calls, 0);
  ASSERT_EQ(app->run_queued(), 1u);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.cwd, work_.string());
  EXPECT_EQ(got.args, (std::vector<std::string>{kPeer, kId, "one", "two words"}));

  // Every later start hands over too.
  EXPECT_EQ(run_peer(work_, {}), 0);
  app->run_queued();
  EXPECT_EQ(got.calls, 2);
  EXPECT_EQ(got.args, (std::vector<std::string>{kPeer, kId}));
}

TEST_F(SingleInstancePlugin, NoWindowToHandOverToGoesOnWithoutOne) {
  // A running instance that holds the mutex but has no window.
  auto held = platform::CreateMutexW(true, platform::to_utf16(std::string(kId) + "-sim"));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->last_error, 0);

  EXPECT_EQ(run_peer(work_, {}), 3);
  auto found = platform::FindWindowW(platform::to_utf16(std::string(kId) + "-sic"),
                                     platform::to_utf16(std::string(kId) + "-siw"));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, nullptr);
}

TEST_F(SingleInstancePlugin, StartAfterAnInstanceEndedIsTheFirstAgain) {
  // The peer becomes the first instance and ends without tearing down: its
  // lock goes with it and its socket stays behind.
  EXPECT_EQ(run_peer(work_, {}), 3);

  auto app = make_app();
  int calls = 0;
  auto plugin = si::init([&](const shell::AppHandle&, std::vector<std::string>, std::string) { ++calls; });
  ASSERT_TRUE(plugin->initialize(app));
  EXPECT_EQ(run_peer(work_, {}), 0);
  app->run_queued();
  EXPECT_EQ(calls, 1);

  // After the plugin is gone, a start is the first instance again.
  plugin.reset();
  EXPECT_EQ(run_peer(work_, {}), 3);
}

TEST_F(SingleInstancePlugin, UnsafeRuntimeDirectoryLeavesTheAppWithoutGuard) {
  ASSERT_EQ(::chmod(runtime_dir_.path().c_str(), 0777), 0);
  auto app = make_app();
  auto plugin = si::init([](const shell::AppHandle&, std::vector<std::string>, std::string) {});
  // The app's logger does not exist yet while the plugin starts.
  auto& log = base::log::testing::CaptureLogger::install(base::log::LevelFilter::Off);
  EXPECT_TRUE(plugin->initialize(app));
  base::log::set_max_level(base::log::LevelFilter::Info);
  // The failure is logged once the app runs, when its logger is there.
  EXPECT_EQ(log.records().size(), 0u);
  app->run_queued();
  EXPECT_EQ(log.messages(base::log::Level::Error),
            std::vector<std::string>{"Single-instance guard unavailable: " +
                                     platform::IoError::from_os(platform::ERROR_ACCESS_DENIED).display()});
  // Nothing was made there for a second start to find.
  EXPECT_FALSE(fs::exists(runtime_dir_.path() / "quarro-lan-host"));
  ASSERT_EQ(::chmod(runtime_dir_.path().c_str(), 0700), 0);
  EXPECT_EQ(run_peer(work_, {}), 3);
}

TEST_F(SingleInstancePlugin, MessagesOfOtherKindsAreNotHandedOver) {
  auto app = make_app();
  int calls = 0;
  auto plugin = si::init([&](const shell::AppHandle&, std::vector<std::string>, std::string) { ++calls; });
  ASSERT_TRUE(plugin->initialize(app));
  auto hwnd = platform::FindWindowW(platform::to_utf16(std::string(kId) + "-sic"),
                                    platform::to_utf16(std::string(kId) + "-siw"));
  ASSERT_TRUE(hwnd);
  ASSERT_NE(*hwnd, nullptr);
  std::string data = si::encode_handover("/x", std::vector<std::string>{"a"});
  platform::COPYDATASTRUCT other{1541, static_cast<std::uint32_t>(data.size()), data.data()};
  auto r = platform::SendMessageW(*hwnd, platform::WM_COPYDATA, 0, reinterpret_cast<platform::LPARAM>(&other));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(app->queued(), 0u);

  platform::COPYDATASTRUCT ours{si::HANDOVER_DATA_ID, static_cast<std::uint32_t>(data.size()), data.data()};
  r = platform::SendMessageW(*hwnd, platform::WM_COPYDATA, 0, reinterpret_cast<platform::LPARAM>(&ours));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  app->run_queued();
  EXPECT_EQ(calls, 1);
}

}  // namespace
