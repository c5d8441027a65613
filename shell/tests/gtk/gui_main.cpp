// The GUI tests run against an X server of their own (1920 x 1080). The
// same executable also serves as the app of tests that need a process of
// its own: "--scenario <name>".

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "scenarios.hpp"
#include "support.hpp"

namespace {

class Display final : public testing::Environment {
 public:
  void SetUp() override {
    auto server = shell_test::XServer::start(1920, 1080);
    ASSERT_TRUE(server) << server.error();
    server_ = std::make_unique<shell_test::XServer>(std::move(*server));
    setenv("DISPLAY", server_->display().c_str(), 1);
    // Website data, cookies and logs of the test app stay in the test's folder.
    data_ = std::make_unique<shell_test::TempDir>();
    setenv("XDG_DATA_HOME", data_->path().c_str(), 1);
    shell_test::capture();
  }
  void TearDown() override {
    data_.reset();
    server_.reset();
  }

 private:
  std::unique_ptr<shell_test::XServer> server_;
  std::unique_ptr<shell_test::TempDir> data_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--scenario")
    return shell_test::run_scenario(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new Display());
  return RUN_ALL_TESTS();
}
