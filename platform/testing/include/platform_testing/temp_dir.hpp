#pragma once
// Temporary folders of a test's own.
//
//   platform::testing::TempDir dir("quarro-embed");   // <temporary folder>/quarro-embed-XXXXXX
//   ... dir.path() ...
//
// Removed afterwards unless $QUARRO_TEST_KEEP_ROOT is set.

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::testing {

// Whether a test's directories stay for a look afterwards ($QUARRO_TEST_KEEP_ROOT).
inline bool keep_test_directories() { return std::getenv("QUARRO_TEST_KEEP_ROOT") != nullptr; }

// A new temporary directory <temporary folder>/<stem>-XXXXXX (throws when
// none can be made); removed by whoever made it.
inline std::filesystem::path make_temp_directory(std::string_view stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make " + pattern + ": " + std::strerror(errno));
  return pattern;
}

class TempDir {
 public:
  explicit TempDir(std::string_view stem = "quarro-test") : path_(make_temp_directory(stem)) {}
  ~TempDir() {
    if (keep_test_directories()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
