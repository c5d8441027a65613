#pragma once
// A host state root of a test's own.
//
//   platform::testing::TempHostRoot root;   // $QUARRO_LAN_HOST_ROOT -> a new directory
//   ... root.path() ...
//
// The directory is removed afterwards unless $QUARRO_TEST_KEEP_ROOT is set,
// and $QUARRO_LAN_HOST_ROOT is put back as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform_testing/temp_dir.hpp"

namespace platform::testing {

// Points $QUARRO_LAN_HOST_ROOT at `root` while it lives.
class HostRootScope {
 public:
  explicit HostRootScope(const std::filesystem::path& root);
  ~HostRootScope();
  HostRootScope(const HostRootScope&) = delete;
  HostRootScope& operator=(const HostRootScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

class TempHostRoot {
 public:
  // A new directory <temporary folder>/<stem>-XXXXXX; throws when none can
  // be made.
  explicit TempHostRoot(std::string_view stem = "quarro-host");
  ~TempHostRoot();
  TempHostRoot(const TempHostRoot&) = delete;
  TempHostRoot& operator=(const TempHostRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<HostRootScope> scope_;
};

}  // namespace platform::testing
