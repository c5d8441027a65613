/*
 * Shared pieces for the host scenarios: a fixture that gives each test its own state root and puts
 * the test thread in a fresh network namespace, readers that parse `ip` output into comparable
 * values, and wrappers over the registry, device-set and device-file calls. The fixture's root_ is
 * a member, so its variable is set before SetUp and put back only after TearDown, when members are
 * destroyed.
 */
#pragma once
// Scenarios on the host implementation of the platform: each runs in a
// network namespace of its own (entered by the test thread; the programs it
// starts inherit it) and with a state root of its own, and looks at what the
// facilities did with the system's own tools.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "platform/setupapi.hpp"
#include "platform/tap_device.hpp"
#include "platform/utf16.hpp"
#include "platform_testing/host_root.hpp"
#include "platform_testing/netns.hpp"
#include "platform_testing/run.hpp"

namespace platform::testing {

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace must exist before enter() can open it, so SetUp makes it first and then moves
    // the test thread in.
    namespace_.emplace("qhost");
    inside_.emplace(namespace_->enter());
  }
  void TearDown() override {
    // The thread goes back to its earlier namespace before the namespace it is in is deleted.
    inside_.reset();
    namespace_.reset();
  }

  platform::testing::TempHostRoot root_;

 private:
  std::optional<platform::testing::NetNamespace> namespace_;
  std::optional<platform::testing::NetNamespace::Entered> inside_;
};

// The tun devices of the namespace: "name mac alias" from `ip -o -d link`.
struct TapLink {
  std::string name;
  std::string mac;
  std::string alias;
};

inline std::vector<TapLink> tap_links() {
  std::vector<TapLink> out;
  RunResult r = run("ip", {"-o", "-d", "link", "show"});
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t nl = r.out.find('\n', start);
    std::string line = r.out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? r.out.size() : nl + 1;
    if (line.find(" tun ") == std::string::npos) continue;
    TapLink l;
    auto colon = line.find(": ");
    l.name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
    if (auto at = l.name.find('@'); at != std::string::npos) l.name.resize(at);
    if (auto e = line.find("link/ether "); e != std::string::npos) l.mac = line.substr(e + 11, 17);
    if (auto a = line.find("alias "); a != std::string::npos) {
      l.alias = line.substr(a + 6);
      if (auto end = l.alias.find('\\'); end != std::string::npos) l.alias.resize(end);
      while (!l.alias.empty() && l.alias.back() == ' ') l.alias.pop_back();
    }
    out.push_back(l);
  }
  return out;
}

// `b` must point at six bytes; the output is 17 characters of lowercase hex with colons, so 18
// bytes fit it with the terminator.
inline std::string mac_text(const std::uint8_t* b) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

inline std::vector<std::string> addresses_of(const std::string& dev) {
  std::vector<std::string> out;
  RunResult r = run("ip", {"-o", "addr", "show", "dev", dev});
  std::size_t pos = 0;
  while ((pos = r.out.find(" inet", pos)) != std::string::npos) {
    std::size_t sp = r.out.find(' ', pos + 1);
    std::size_t end = r.out.find(' ', sp + 1);
    std::string family = r.out.substr(pos + 1, sp - pos - 1);
    std::string addr = r.out.substr(sp + 1, end - sp - 1);
    if (addr.rfind("fe80:", 0) != 0) out.push_back(family + " " + addr);
    pos = end;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The buffer starts zeroed and only its first four bytes are used, in host byte order; a failed
// query records a nonfatal test failure rather than stopping.
inline std::uint32_t query_u32(const RegKey& key, std::u16string_view name) {
  std::array<std::uint8_t, 8> buf{};
  auto info = RegQueryValueExW(key, name, buf);
  EXPECT_TRUE(info.has_value());
  std::uint32_t v = 0;
  std::memcpy(&v, buf.data(), 4);
  return v;
}

// Counts indices from 0 upward until the first one the enumeration refuses.
inline std::size_t present_devices() {
  auto set = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, u"", DIGCF_PRESENT);
  EXPECT_TRUE(set.has_value());
  std::size_t n = 0;
  while (SetupDiEnumDeviceInfo(*set, static_cast<std::uint32_t>(n))) ++n;
  return n;
}

// Builds "\\.\Global\<guid text>.tap" from the GUID's text form.
inline std::u16string device_path(const Guid& guid) { return u"\\\\.\\Global\\" + to_utf16(guid_text(guid)) + u".tap"; }

inline std::expected<FileHandle, IoError> open_device(const Guid& guid) {
  return CreateFileW(device_path(guid), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                     FILE_ATTRIBUTE_SYSTEM | FILE_FLAG_OVERLAPPED);
}

}  // namespace platform::testing
