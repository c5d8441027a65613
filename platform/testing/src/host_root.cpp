#include "platform_testing/host_root.hpp"

#include <stdlib.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/io_error.hpp"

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

fs::path make_temp_directory(std::string_view stem) {
  std::string pattern = (fs::temp_directory_path() / fmt::format("{}-XXXXXX", stem)).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error(fmt::format("cannot make {}: {}", pattern, errno_message(errno)));
  return pattern;
}

bool keep_test_directories() { return std::getenv("QUARRO_TEST_KEEP_ROOT") != nullptr; }

TempHostRoot::TempHostRoot(std::string_view stem) : path_(make_temp_directory(stem)) { scope_.emplace(path_); }

TempHostRoot::~TempHostRoot() {
  scope_.reset();
  if (keep_test_directories()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace platform::testing
