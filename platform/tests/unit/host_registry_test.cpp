// The host registry: its file tree, values, locking across processes and
// change notification across processes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/registry.hpp"
#include "platform/sync.hpp"
#include "platform/win32_error_codes.hpp"
#include "platform_testing/host_root.hpp"
#include "registry_store.hpp"

namespace platform {
namespace {

using TempRoot = platform::testing::TempHostRoot;

// Key path below HKEY_LOCAL_MACHINE used by most tests; each of those tests makes a fresh root
// first, so the key starts absent.
constexpr std::u16string_view kKey = u"SYSTEM\\CurrentControlSet\\Services\\Test";

// Records a test failure if the key cannot be created, then returns an empty RegKey so the caller
// carries on and its later calls fail too.
RegKey create(std::u16string_view path, std::uint32_t sam = KEY_ALL_ACCESS) {
  auto key = RegCreateKeyExW(RootKey::HKEY_LOCAL_MACHINE, path, sam);
  EXPECT_TRUE(key.has_value());
  return key ? std::move(*key) : RegKey();
}

// Reads up to 8 bytes into a zeroed buffer and takes the first 4 as a host-order uint32; a missing
// value is recorded as a failure and yields 0.
std::uint32_t query_dword(const RegKey& key, std::u16string_view name) {
  std::array<std::uint8_t, 8> buf{};
  auto info = RegQueryValueExW(key, name, buf);
  EXPECT_TRUE(info.has_value()) << "value missing";
  std::uint32_t v = 0;
  std::memcpy(&v, buf.data(), 4);
  return v;
}

// Stores v as its 4 host-order bytes with type REG_DWORD; a failed ASSERT here leaves only this
// helper, not the calling test.
void set_dword(const RegKey& key, std::u16string_view name, std::uint32_t v) {
  std::array<std::uint8_t, 4> data{};
  std::memcpy(data.data(), &v, 4);
  ASSERT_TRUE(RegSetValueExW(key, name, REG_DWORD, data).has_value());
}

// Runs `body` in a child process and waits for it; true when it exited 0.
template <typename F>
bool in_child(F body) {
  // The child leaves through _exit, so nothing of the copied test process is torn down twice; a
  // child killed by a signal counts as failure.
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = body() ? 0 : 1;
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HostRegistry, ValuesRoundTripWithTypesSizesAndCaseInsensitiveNames) {
  TempRoot root;
  RegKey key = create(kKey);
  set_dword(key, u"NetLuidIndex", 7);
  std::array<std::uint8_t, 8> q{1, 2, 3, 4, 5, 6, 7, 8};
  // An 8-byte REG_QWORD, used below for the size-only and too-small reads.
  ASSERT_TRUE(RegSetValueExW(key, u"Big", REG_QWORD, q).has_value());

  // Another handle, another spelling of the path and of the value name.
  auto again = RegOpenKeyExW(RootKey::HKEY_LOCAL_MACHINE, u"system\\currentcontrolset\\SERVICES\\test", 0, KEY_READ);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(query_dword(*again, u"netluidindex"), 7u);

  // An empty buffer asks only for the type and size.
  auto size_only = RegQueryValueExW(*again, u"Big", {});
  ASSERT_TRUE(size_only.has_value());
  EXPECT_EQ(size_only->type, REG_QWORD);
  EXPECT_EQ(size_only->size, 8u);
  std::array<std::uint8_t, 4> small{};
  // A 4-byte buffer cannot hold the 8-byte value, giving ERROR_MORE_DATA; a name that does not
  // exist gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegQueryValueExW(*again, u"Big", small).error().raw_os_error(), ERROR_MORE_DATA);
  EXPECT_EQ(RegQueryValueExW(*again, u"Missing", small).error().raw_os_error(), ERROR_FILE_NOT_FOUND);
}

TEST(HostRegistry, OpenNeverCreatesAndAccessMasksAreChecked) {
  TempRoot root;
  // Opening a key that does not exist fails instead of creating it.
  EXPECT_EQ(RegOpenKeyExW(RootKey::HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ).error().raw_os_error(), ERROR_FILE_NOT_FOUND);
  RegKey writer = create(kKey);
  set_dword(writer, u"V", 1);

  struct Case {
    std::uint32_t sam;
    bool may_query, may_set, may_notify;
  };
  // KEY_READ allows querying and notification, KEY_WRITE only setting, and KEY_QUERY_VALUE with
  // KEY_NOTIFY behaves like KEY_READ.
  for (const Case& c : {Case{KEY_READ, true, false, true}, Case{KEY_WRITE, false, true, false},
                        Case{KEY_QUERY_VALUE | KEY_NOTIFY, true, false, true}}) {
    auto key = RegOpenKeyExW(RootKey::HKEY_LOCAL_MACHINE, kKey, 0, c.sam);
    ASSERT_TRUE(key.has_value());
    std::array<std::uint8_t, 4> buf{};
    EXPECT_EQ(RegQueryValueExW(*key, u"V", buf).has_value(), c.may_query) << c.sam;
    EXPECT_EQ(RegSetValueExW(*key, u"V", REG_DWORD, buf).has_value(), c.may_set) << c.sam;
    auto event = CreateEventW(false, false);
    ASSERT_TRUE(event.has_value());
    auto notify = RegNotifyChangeKeyValue(*key, true, REG_NOTIFY_CHANGE_NAME, *event, true);
    EXPECT_EQ(notify.has_value(), c.may_notify) << c.sam;
    if (!c.may_notify) {
      // A watch refused for lack of rights reports ERROR_ACCESS_DENIED.
      EXPECT_EQ(notify.error().raw_os_error(), ERROR_ACCESS_DENIED);
    }
  }
}

TEST(HostRegistry, KeyNamesCannotLeaveTheTree) {
  TempRoot root;
  // The name mixes '..' components with a '/' inside one component; the store must still map it to
  // a directory inside the root.
  RegKey key = create(u"SOFTWARE\\..\\..\\..\\escape/../x");
  set_dword(key, u"V", 1);
  const auto dir = host::reg::key_dir("HKLM", "SOFTWARE\\..\\..\\..\\escape/../x");
  // weakly_canonical resolves the '..' parts of the directory actually used; a path inside the
  // root gives a non-empty relative path whose first part is not '..'.
  const auto rel = std::filesystem::relative(std::filesystem::weakly_canonical(dir), root.path());
  EXPECT_FALSE(rel.empty());
  EXPECT_NE(rel.begin()->string(), "..");
  // Nothing named escape may appear beside the root either.
  EXPECT_FALSE(std::filesystem::exists(root.path().parent_path() / "escape"));
  // Empty components are refused rather than silently folded.
  EXPECT_EQ(RegCreateKeyExW(RootKey::HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\x", KEY_READ).error().raw_os_error(),
            ERROR_INVALID_PARAMETER);
}

TEST(HostRegistry, DamagedValueFileIsReportedAndNotOverwritten) {
  TempRoot root;
  RegKey key = create(kKey);
  set_dword(key, u"V", 1);
  // The .values file in the key's directory holds its values; cutting it to 10 bytes leaves
  // contents that both query and set must reject.
  const auto file = host::reg::key_dir("HKLM", "SYSTEM\\CurrentControlSet\\Services\\Test") / ".values";
  std::filesystem::resize_file(file, 10);
  const auto before = std::filesystem::file_size(file);
  std::array<std::uint8_t, 4> buf{};
  EXPECT_TRUE(!RegQueryValueExW(key, u"V", buf).has_value());
  EXPECT_TRUE(!RegSetValueExW(key, u"W", REG_DWORD, buf).has_value());
  // The failed set must leave the damaged file at its size rather than write a new value list over
  // it.
  EXPECT_EQ(std::filesystem::file_size(file), before);
}

TEST(HostRegistry, ConcurrentWritersFromSeveralProcessesLoseNoValue) {
  TempRoot root;
  RegKey key = create(kKey);
  // One child writes v0 to v39 and the other v1000 to v1039, so no name is shared and any lost
  // write shows as fewer than 80 values.
  constexpr int kPerProcess = 40;
  auto writer = [&](int base) {
    return [base] {
      auto k = RegOpenKeyExW(RootKey::HKEY_LOCAL_MACHINE, kKey, 0, KEY_WRITE);
      if (!k) return false;
      for (int i = 0; i < kPerProcess; ++i) {
        std::u16string name = u"v";
        // to_string yields ASCII digits, so widening each char to char16_t is exact.
        for (char c : std::to_string(base + i)) name.push_back(static_cast<char16_t>(c));
        std::array<std::uint8_t, 4> data{static_cast<std::uint8_t>(i), 0, 0, 0};
        if (!RegSetValueExW(*k, name, REG_DWORD, data)) return false;
      }
      return true;
    };
  };
  // Both children start before either is waited on, so their writes can overlap.
  pid_t a = ::fork();
  if (a == 0) ::_exit(writer(0)() ? 0 : 1);
  pid_t b = ::fork();
  if (b == 0) ::_exit(writer(1000)() ? 0 : 1);
  for (pid_t p : {a, b}) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The count is read from the store's file directly, not through a handle.
  auto values = host::reg::read_values(host::reg::key_dir("HKLM", "SYSTEM\\CurrentControlSet\\Services\\Test"));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->size(), 2u * kPerProcess);
}

TEST(HostRegistry, NotificationWakesWhenAnotherProcessWrites) {
  TempRoot root;
  // The watching handle has only query and notify rights; the writes come from child processes
  // that open the key with KEY_WRITE.
  RegKey key = create(kKey, KEY_QUERY_VALUE | KEY_NOTIFY);
  create(std::u16string(kKey) + u"\\Sub");
  struct Case {
    const char16_t* written_key;
    bool subtree;
    bool wakes;
  };
  const std::u16string sub = std::u16string(kKey) + u"\\Sub";
  // A write to the key itself wakes a watch without subtree; a write to Sub wakes only when
  // subtree is true, and otherwise the event stays unsignalled.
  for (const Case& c :
       {Case{kKey.data(), false, true}, Case{sub.c_str(), true, true}, Case{sub.c_str(), false, false}}) {
    auto event = CreateEventW(false, false);
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(RegNotifyChangeKeyValue(key, c.subtree, REG_NOTIFY_CHANGE_NAME, *event, true).has_value());
    std::u16string target = c.written_key;
    ASSERT_TRUE(in_child([&] {
      auto k = RegOpenKeyExW(RootKey::HKEY_LOCAL_MACHINE, target, 0, KEY_WRITE);
      std::array<std::uint8_t, 4> data{6, 0, 0, 0};
      return k && RegSetValueExW(*k, u"*IfType", REG_DWORD, data).has_value();
    }));
    // Where no wake is expected the full timeout is always spent, so that case waits only 300 ms,
    // while a wake is given up to 10 s.
    auto waited = WaitForSingleObject(*event, c.wakes ? 10000 : 300);
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, c.wakes ? WAIT_OBJECT_0 : WAIT_TIMEOUT_RESULT) << c.subtree;
  }
  // The last two cases wrote *IfType into Sub, so the 6 read here comes from the first case's
  // write to the key itself.
  EXPECT_EQ(query_dword(key, u"*IfType"), 6u);
}

TEST(HostRegistry, NotificationOutlivesTheCallersEvent) {
  TempRoot root;
  RegKey key = create(kKey);
  {
    auto event = CreateEventW(false, false);
    ASSERT_TRUE(event.has_value());
    // The event goes out of scope right after the watch is set.
    ASSERT_TRUE(RegNotifyChangeKeyValue(key, true, REG_NOTIFY_CHANGE_NAME, *event, true).has_value());
  }
  set_dword(key, u"Late", 1);  // the watch signals its own copy of the event
  // The later write succeeds and its value reads back even though the caller's event object is
  // already gone.
  EXPECT_EQ(query_dword(key, u"Late"), 1u);
}

TEST(HostEvents, AutoResetReleasesOneWaitManualResetStaysSignalled) {
  for (bool manual : {false, true}) {
    auto event = CreateEventW(manual, false);
    ASSERT_TRUE(event.has_value());
    // Neither kind starts signalled, so a wait with a zero timeout times out.
    EXPECT_EQ(*WaitForSingleObject(*event, 0), WAIT_TIMEOUT_RESULT);
    ASSERT_TRUE(SetEvent(*event).has_value());
    // Setting twice does not count up: an auto-reset event releases one wait and then times out,
    // while a manual one stays signalled until ResetEvent.
    ASSERT_TRUE(SetEvent(*event).has_value());
    EXPECT_EQ(*WaitForSingleObject(*event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(*WaitForSingleObject(*event, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT_RESULT) << manual;
    ASSERT_TRUE(ResetEvent(*event).has_value());
    EXPECT_EQ(*WaitForSingleObject(*event, 0), WAIT_TIMEOUT_RESULT);
  }
  // A default-constructed Event is refused with ERROR_INVALID_HANDLE.
  EXPECT_EQ(WaitForSingleObject(Event(), 0).error().raw_os_error(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform
