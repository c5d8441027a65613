#pragma once
// A private runtime directory ($XDG_RUNTIME_DIR) of the test's own, so that
// per-user objects (single-instance mutex and window) of one test never meet
// those of another or of a real app. Child processes inherit it.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform_testing/temp_dir.hpp"

namespace shell::testing {

class ScopedRuntimeDir {
 public:
  ScopedRuntimeDir() {
    ::chmod(dir_.path().c_str(), 0700);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) previous_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  ~ScopedRuntimeDir() {
    if (previous_) {
      ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
  ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  platform::testing::TempDir dir_{"quarro-rt"};
  std::optional<std::string> previous_;
};

}  // namespace shell::testing
