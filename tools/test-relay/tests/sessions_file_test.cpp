/*
 * Tests that sessions in a relay's sessions file are loaded at startup, and that
 * SessionsFiles::refresh later adds only new complete lines, returning how many it added. The
 * fixture builds a file in a temporary directory and starts a relay from a parsed --sessions-file
 * option. Each test then edits the file and checks refresh counts and knows_session.
 */
#include "sessions_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// "<id> <key> <room>" for a session id made of byte n.
std::string line(std::uint8_t n, std::string_view room) {
  // Three bytes hold two hex digits plus the terminator; n = 1 gives "01", repeated 16 times to
  // make 32 hex digits, the same 16 bytes that id(1) returns.
  char id[3];
  std::snprintf(id, sizeof id, "%02x", n);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += id;
  return hex + " " + std::string(32, 'a') + " " + std::string(room);
}

std::array<std::uint8_t, 16> id(std::uint8_t n) {
  std::array<std::uint8_t, 16> out;
  out.fill(n);
  return out;
}

class SessionsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "sessions").string(); }

  // Appending is the default so tests can grow the file between refreshes; passing trunc replaces
  // its contents instead.
  void write(const std::string& text, std::ios::openmode mode = std::ios::app) {
    std::ofstream out(path_, std::ios::binary | mode);
    out << text;
  }

  test_relay::Relay start() {
    std::vector<std::string_view> args{"--sessions-file", path_};
    auto options = test_relay::parse_command_line(args);
    EXPECT_TRUE(options) << options.error();
    EXPECT_EQ(options->sessions_files, std::vector<std::string>{path_});
    return test_relay::Relay(*options, 1);
  }

  platform::testing::TempDir temp_{"relay-sessions"};
  const fs::path dir_ = temp_.path();
  std::string path_;
};

TEST_F(SessionsFilesTest, TakesCompleteLinesAppendedWhileRunning) {
  write(line(1, "r") + "\n");
  auto relay = start();
  test_relay::SessionsFiles files({path_});
  EXPECT_TRUE(relay.knows_session(id(1)));
  EXPECT_EQ(files.refresh(relay), 0u) << "sessions known from the start are not added twice";

  // One line whole, the next half written.
  const std::string third = line(3, "r");
  write(line(2, "r") + "\n" + third.substr(0, 20));
  EXPECT_EQ(files.refresh(relay), 1u);
  EXPECT_TRUE(relay.knows_session(id(2)));
  EXPECT_FALSE(relay.knows_session(id(3)));

  write(third.substr(20) + "\n");
  EXPECT_EQ(files.refresh(relay), 1u);
  EXPECT_TRUE(relay.knows_session(id(3)));
  EXPECT_EQ(files.refresh(relay), 0u);
  EXPECT_FALSE(relay.knows_session(id(4)));
}

TEST_F(SessionsFilesTest, ABadOrMissingFileAddsNothingAndIsReadAgainOnceFixed) {
  write("");
  auto relay = start();
  test_relay::SessionsFiles files({path_});
  write("not a session\n");
  EXPECT_EQ(files.refresh(relay), 0u);
  // A missing file makes refresh add nothing rather than fail, and the file is read again once it
  // is recreated.
  fs::remove(path_);
  EXPECT_EQ(files.refresh(relay), 0u);
  write(line(5, "s") + "\n", std::ios::trunc);
  EXPECT_EQ(files.refresh(relay), 1u);
  EXPECT_TRUE(relay.knows_session(id(5)));
}

}  // namespace
