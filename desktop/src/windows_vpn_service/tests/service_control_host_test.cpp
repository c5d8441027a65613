// Stopping by name against the host service manager (a manager process of
// the test's own, run as root).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service_control.hpp"
#include "platform_testing/scm_manager.hpp"
#include "windows_vpn_service/service_control.hpp"

namespace {

namespace scm = platform::scm;
using namespace windows_vpn_service;

// Each test needs the test's own manager to be running; if it is not, its error text is reported
// and the test stops in SetUp.
class ServiceControlOnHost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scm_.running()) << scm_.error(); }
  platform::testing::ScmManager scm_;
};

// No service is installed, so the stop fails. The generic display text is paired with a single
// cause carrying the OS message and code 1060.
TEST_F(ServiceControlOnHost, StopByNameOfAMissingServiceFailsWith1060) {
  auto r = stop_service_by_name(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error in winapi call");
  EXPECT_EQ(r.error().causes(),
            std::vector<std::string>{"The specified service does not exist as an installed service. (os error 1060)"});
}

// Creates a never-started service under the name the stop looks up. Stopping it succeeds at once,
// whether or not the call waits.
TEST_F(ServiceControlOnHost, StopByNameOfAStoppedServiceSucceedsAtOnce) {
  auto m = scm::open_sc_manager(scm::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(m);
  auto s = scm::create_service(*m, u"Quarro LAN", u"Quarro LAN", 0, scm::SERVICE_WIN32_OWN_PROCESS,
                               scm::SERVICE_DEMAND_START, scm::SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_TRUE(s);
  scm::close_service_handle(*s);
  scm::close_service_handle(*m);
  EXPECT_TRUE(stop_service_by_name(true));
  EXPECT_TRUE(stop_service_by_name(false));
}

// With the manager stopped, the call cannot reach it and fails with 1722 as its only cause.
TEST_F(ServiceControlOnHost, StopByNameWithoutAManagerFailsWith1722) {
  scm_.stop();
  auto r = stop_service_by_name(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IO error in winapi call");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"The RPC server is unavailable. (os error 1722)"});
}

}  // namespace
