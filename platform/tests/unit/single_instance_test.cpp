/*
 * Tests the emulation of Win32 named mutexes and message windows on Linux. Both live in a per-user
 * "quarro-lan-host" directory, which sits under $XDG_RUNTIME_DIR or, when that is unset, under the
 * user's cache folder; a window appears there as a socket named from its class and title. The
 * ObjectDir fixture points XDG_RUNTIME_DIR at a private 0700 folder and restores it afterwards.
 * MessageWindow builds on ObjectDir by registering a class whose procedure, test_proc, records
 * what it received in the global g_seen. Tests can hold that procedure inside WM_COPYDATA to
 * exercise send timeouts.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "platform_testing/host_root.hpp"

namespace {

namespace fs = std::filesystem;
using TempRoot = platform::testing::TempHostRoot;

// The per-user object directory pointed at a folder of the test's own.
class ObjectDir : public ::testing::Test {
 protected:
  // The mode is set to 0700 because the host refuses a runtime directory that group or others can
  // write (see UnsafeDirectoriesAreRefused).
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous_ = old;
    runtime_ = temp_.path() / "runtime";
    fs::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  // A variable that was empty before the test is treated as unset and is removed rather than
  // restored.
  void TearDown() override {
    if (previous_.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
    }
  }

  std::string previous_;
  TempRoot temp_;
  fs::path runtime_;
};

// Gives 0 on success, otherwise the OS error code; it relies on every error here carrying a raw OS
// code.
template <typename T>
std::int32_t err(const std::expected<T, platform::IoError>& r) {
  return r ? 0 : *r.error().raw_os_error();
}

// A successful create reports through last_error: 0 for a new mutex, ERROR_ALREADY_EXISTS while
// another handle owns the name. Failures give the error's code.
std::int32_t mutex_error(std::u16string_view name) {
  auto m = platform::CreateMutexW(true, name);
  return m ? m->last_error : *m.error().raw_os_error();
}

// Even within one process, a second create reports ALREADY_EXISTS until the first handle is
// released; the host directory is created owner-only.
TEST_F(ObjectDir, MutexExistsWhileItsOwnerHoldsIt) {
  auto first = platform::CreateMutexW(true, u"app-sim");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->last_error, 0);
  EXPECT_EQ(mutex_error(u"app-sim"), platform::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(mutex_error(u"other-sim"), 0);
  first->handle.reset();
  EXPECT_EQ(mutex_error(u"app-sim"), 0);
  EXPECT_EQ((fs::status(runtime_ / "quarro-lan-host").permissions() & fs::perms::all), fs::perms::owner_all);
}

// Refused names are: empty, a leading dot, a slash, a space, '+' (the separator in window socket
// names), and 33 characters. 32 characters is the longest name accepted. Creating a mutex without
// taking ownership is not supported.
TEST_F(ObjectDir, BadNamesAndUnownedMutexesAreRefused) {
  for (std::u16string_view name : {u"", u".hidden", u"a/b", u"a b", u"a+b", u"x23456789012345678901234567890123"}) {
    EXPECT_EQ(mutex_error(name), platform::ERROR_INVALID_NAME) << platform::from_utf16_lossy(name);
  }
  EXPECT_EQ(mutex_error(u"x2345678901234567890123456789012"), 0);  // 32 characters
  auto unowned = platform::CreateMutexW(false, u"app-sim");
  ASSERT_FALSE(unowned);
  EXPECT_EQ(unowned.error().raw_os_error(), platform::ERROR_NOT_SUPPORTED);
}

TEST_F(ObjectDir, UnsafeDirectoriesAreRefused) {
  // Both the mutex and the window lookup must be refused, since they go through the same directory
  // checks.
  auto refused = [] {
    return mutex_error(u"app-sim") == platform::ERROR_ACCESS_DENIED &&
           err(platform::FindWindowW(u"app-sic", u"app-siw")) == platform::ERROR_ACCESS_DENIED;
  };
  // The runtime directory writable by others, or a link to a good one.
  ::chmod(runtime_.c_str(), 0777);
  EXPECT_TRUE(refused());
  ::chmod(runtime_.c_str(), 0770);
  EXPECT_TRUE(refused());
  ::chmod(runtime_.c_str(), 0700);
  auto link = temp_.path() / "runtime-link";
  fs::create_directory_symlink(runtime_, link);
  ::setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
  EXPECT_TRUE(refused());
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_TRUE(refused());

  // Our own directory inside it: a link, a file, or writable by others.
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  auto ours = runtime_ / "quarro-lan-host";
  auto elsewhere = temp_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  fs::create_directory_symlink(elsewhere, ours);
  // Refusing a linked directory must not write anything through the link.
  EXPECT_TRUE(refused());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(ours);
  { std::ofstream(ours.string()) << "x"; }
  EXPECT_TRUE(refused());
  fs::remove(ours);
  fs::create_directory(ours);
  ::chmod(ours.c_str(), 0733);
  EXPECT_TRUE(refused());
  ::chmod(ours.c_str(), 0700);
  EXPECT_EQ(mutex_error(u"app-sim"), 0);
}

// With no runtime directory, the host uses $HOME/.cache/quarro-lan-host and never the shared temp
// folder. A same-named directory there, owned by uid 1501 and world-writable, must stay untouched.
// The .cache folder it creates is owner-only.
TEST_F(ObjectDir, WithoutRuntimeDirectoryTheUsersCacheFolderIsUsed) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  auto home = temp_.path() / "home";
  fs::create_directory(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
  // Another user took the name in the shared temporary folder.
  ::setenv("TMPDIR", temp_.path().c_str(), 1);
  auto taken = temp_.path() / ("quarro-lan-host-" + std::to_string(::geteuid()));
  fs::create_directory(taken);
  ::chmod(taken.c_str(), 0777);
  ASSERT_EQ(::chown(taken.c_str(), 1501, 1501), 0);

  EXPECT_EQ(mutex_error(u"app-sim"), 0);
  auto dir = home / ".cache" / "quarro-lan-host";
  EXPECT_TRUE(fs::exists(dir / "app-sim.mutex"));
  EXPECT_TRUE(fs::is_empty(taken));
  EXPECT_EQ((fs::status(dir).permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ((fs::status(home / ".cache").permissions() & fs::perms::all), fs::perms::owner_all);
  // $XDG_CACHE_HOME names the cache folder when it is absolute.
  ::setenv("XDG_CACHE_HOME", (temp_.path() / "cache").c_str(), 1);
  EXPECT_EQ(mutex_error(u"app-sim"), 0);
  EXPECT_TRUE(fs::exists(temp_.path() / "cache" / "quarro-lan-host" / "app-sim.mutex"));
  ::unsetenv("XDG_CACHE_HOME");
  // A link there, even to a directory of ours, is refused.
  fs::remove_all(dir);
  fs::create_directory_symlink(runtime_, dir);
  EXPECT_EQ(mutex_error(u"app-sim"), platform::ERROR_ACCESS_DENIED);
  ::unsetenv("TMPDIR");
  ::setenv("HOME", old_home.c_str(), 1);
}

// What the test window's procedure saw, and a gate that can hold it.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  // The thread that handled the last message other than WM_CREATE, compared with the sender's
  // thread.
  std::thread::id thread;
  std::uintptr_t dw_data = 0;
  std::string data;
  void* create_param = nullptr;
  // While set, test_proc blocks inside WM_COPYDATA; `held` tells the test the procedure has
  // reached that point.
  bool hold = false;
  bool held = false;
};
Seen g_seen;

// WM_CREATE only records its create parameter. WM_COPYDATA copies dwData and the bytes, then
// returns twice the byte count, so 5 bytes give 10. Any other message returns wparam + lparam, so
// 40 and 2 give 42.
platform::LRESULT test_proc(platform::HWND, std::uint32_t msg, platform::WPARAM wparam, platform::LPARAM lparam) {
  std::unique_lock lock(g_seen.mutex);
  if (msg == platform::WM_CREATE) {
    g_seen.create_param = reinterpret_cast<const platform::CREATESTRUCTW*>(lparam)->lpCreateParams;
    return 0;
  }
  g_seen.thread = std::this_thread::get_id();
  if (msg == platform::WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const platform::COPYDATASTRUCT*>(lparam);
    g_seen.dw_data = cds->dwData;
    g_seen.data.assign(static_cast<const char*>(cds->lpData), cds->cbData);
    g_seen.held = true;
    g_seen.cv.notify_all();
    // wait releases g_seen.mutex, so the test thread can clear `hold` and notify.
    g_seen.cv.wait(lock, [] { return !g_seen.hold; });
    return static_cast<platform::LRESULT>(cds->cbData) * 2;
  }
  return static_cast<platform::LRESULT>(wparam) + lparam;
}

class MessageWindow : public ObjectDir {
 protected:
  void SetUp() override {
    ObjectDir::SetUp();
    ASSERT_TRUE(platform::RegisterClassW({test_proc, u"test-sic"}));
    int param = 0;
    // `param` is compared only by address, in this SetUp, so its going out of scope afterwards
    // does not matter.
    auto hwnd = platform::CreateWindowExW(0, u"test-sic", u"test-siw", 0, 0, 0, 0, 0, &param);
    ASSERT_TRUE(hwnd);
    hwnd_ = *hwnd;
    EXPECT_EQ(g_seen.create_param, &param);
  }
  // The window is destroyed before the class is unregistered, since unregistering fails with
  // ERROR_CLASS_HAS_WINDOWS while a window exists. A null hwnd_ means a test already destroyed it.
  void TearDown() override {
    if (hwnd_ != nullptr) (void)platform::DestroyWindow(hwnd_);
    (void)platform::UnregisterClassW(u"test-sic");
    ObjectDir::TearDown();
  }
  std::expected<platform::LRESULT, platform::IoError> send_copy(const std::string& data, std::uint32_t timeout_ms) {
    platform::COPYDATASTRUCT cds{77, static_cast<std::uint32_t>(data.size()), data.data()};
    return platform::SendMessageTimeoutW(hwnd_, platform::WM_COPYDATA, 0, reinterpret_cast<platform::LPARAM>(&cds),
                                         timeout_ms);
  }
  platform::HWND hwnd_ = nullptr;
};

TEST_F(MessageWindow, CopyDataReachesTheProcedureOnTheWindowsThread) {
  auto found = platform::FindWindowW(u"test-sic", u"test-siw");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, hwnd_);
  // value_or(hwnd_) gives hwnd_ on an error, so nullptr here means the lookup succeeded and found
  // nothing.
  EXPECT_EQ(platform::FindWindowW(u"test-sic", u"other-siw").value_or(hwnd_), nullptr);

  // The embedded NUL and '|' check that cbData, not a terminator, bounds the copy.
  std::string data("a|b\0c", 5);
  auto r = send_copy(data, 2000);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 10);
  EXPECT_EQ(g_seen.dw_data, 77u);
  EXPECT_EQ(g_seen.data, data);
  EXPECT_NE(g_seen.thread, std::this_thread::get_id());

  auto plain = platform::SendMessageW(hwnd_, 0x8001, 40, 2);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 42);

  EXPECT_EQ(err(platform::UnregisterClassW(u"test-sic")), platform::ERROR_CLASS_HAS_WINDOWS);
  EXPECT_EQ(err(platform::RegisterClassW({test_proc, u"test-sic"})), platform::ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(MessageWindow, TheSenderWaitsForTheAnswerWithinItsLimit) {
  {
    std::lock_guard lock(g_seen.mutex);
    g_seen.hold = true;
    // `held` is cleared first, so the wait below sees this message arrive rather than an earlier
    // one.
    g_seen.held = false;
  }
  // The 100 ms limit runs out while the procedure is held, giving ERROR_TIMEOUT. The message is
  // still delivered, and the test waits for that before releasing the hold.
  auto r = send_copy("x", 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), platform::ERROR_TIMEOUT);
  {
    std::unique_lock lock(g_seen.mutex);
    g_seen.cv.wait(lock, [] { return g_seen.held; });
    g_seen.hold = false;
    g_seen.cv.notify_all();
  }
  // The window goes on serving.
  auto again = send_copy("yz", 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 4);
}

TEST_F(MessageWindow, OversizedDataIsRefusedBeforeSending) {
  // One byte over 1 MiB. A WM_COPYDATA with a null COPYDATASTRUCT is refused the same way.
  std::string big((1u << 20) + 1, 'x');
  EXPECT_EQ(err(send_copy(big, 2000)), platform::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(err(platform::SendMessageW(hwnd_, platform::WM_COPYDATA, 0, 0)), platform::ERROR_INVALID_PARAMETER);
}

TEST_F(MessageWindow, GoneWindowsAreNotFound) {
  ASSERT_TRUE(platform::DestroyWindow(hwnd_));
  EXPECT_EQ(err(send_copy("x", 2000)), platform::ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(platform::FindWindowW(u"test-sic", u"test-siw").value_or(hwnd_), nullptr);
  EXPECT_EQ(err(platform::DestroyWindow(hwnd_)), platform::ERROR_INVALID_WINDOW_HANDLE);
  // Clearing hwnd_ stops TearDown from destroying the window a second time.
  hwnd_ = nullptr;

  // A socket left behind by a process that ended: found stale and removed.
  auto stale = runtime_ / "quarro-lan-host" / "test-sic+test-siw+000000000000.sock";
  // Binding creates the socket file and closing leaves it with no listener. FindWindowW must then
  // report nothing and delete the file.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fd.reset();  // its process ended
  ASSERT_TRUE(fs::exists(stale));
  EXPECT_EQ(platform::FindWindowW(u"test-sic", u"test-siw").value_or(hwnd_), nullptr);
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
