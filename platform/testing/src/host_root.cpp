/*
 * HostRootScope saves any earlier value of the variable and on destruction restores it, or unsets
 * it when there was none. TempHostRoot makes its directory first, scopes the variable to it, and
 * on destruction restores the variable before removing the directory.
 */
#include "platform_testing/host_root.hpp"

#include <stdlib.h>

namespace platform::testing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kRootVariable = "QUARRO_LAN_HOST_ROOT";
}  // namespace

HostRootScope::HostRootScope(const fs::path& root) {
  if (const char* before = std::getenv(kRootVariable)) previous_ = before;
  ::setenv(kRootVariable, root.c_str(), 1);
}

HostRootScope::~HostRootScope() {
  if (previous_)
    ::setenv(kRootVariable, previous_->c_str(), 1);
  else
    ::unsetenv(kRootVariable);
}

TempHostRoot::TempHostRoot(std::string_view stem) : path_(make_temp_directory(stem)) { scope_.emplace(path_); }

TempHostRoot::~TempHostRoot() {
  scope_.reset();
  if (keep_test_directories()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace platform::testing
