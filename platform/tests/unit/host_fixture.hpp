/*
 * Gives each host test a directory of its own, made with mkdtemp and exported through
 * QUARRO_LAN_HOST_ROOT for as long as the object lives. The destructor clears the variable and
 * removes the tree, ignoring errors, and copying is deleted so only one object removes it.
 */
#pragma once
// A state root of its own for each host test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace platform::host::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarro-host-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
    ::setenv("QUARRO_LAN_HOST_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("QUARRO_LAN_HOST_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::host::testing
