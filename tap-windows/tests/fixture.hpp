/*
 * A shared googletest fixture: every test starts and ends with a reset fake machine.
 * installed_adapter adds a device aliased "Quarro LAN", opens it through open_adapter and keeps
 * its record in record_. calls_starting filters the fake's call log by prefix. hresult converts a
 * Win32 code to the HRESULT form the adapter layer reports.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/iphlpapi.hpp"
#include "platform_fake/machine.hpp"
#include "tap_windows/tap_adapter.hpp"

namespace tap_windows::testing {

namespace fake = platform::fake;

inline std::vector<char16_t> tap_ids() { return fake::multi_sz({u"tap0901"}); }

class FakeMachine : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { fake::reset(); }

  // An installed adapter bearing the product's alias, opened.
  TapAdapter installed_adapter(std::uint32_t index = 1) {
    record_ = fake::add_installed_device(tap_ids(), u"Quarro LAN", index);
    auto adapter = open_adapter("tap0901", "Quarro LAN");
    EXPECT_TRUE(adapter.has_value());
    return std::move(*adapter);
  }

  static std::vector<std::string> calls_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& call : fake::calls()) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }

  fake::AdapterRecord record_;
};

inline std::int32_t hresult(std::int32_t win32) { return platform::hresult_from_win32(win32); }

}  // namespace tap_windows::testing
