#pragma once
// Sessions files that grow while the relay runs (a stand-in API service
// appends a line for each session it hands out): read again when their size
// or modification time changes, complete lines only.

#include <sys/types.h>

#include <ctime>
#include <expected>
#include <string>
#include <vector>

#include "relay.hpp"

namespace test_relay {

// The whole file, or why it cannot be read.
std::expected<std::string, std::string> read_text_file(const std::string& path);

class SessionsFiles {
 public:
  explicit SessionsFiles(std::vector<std::string> paths);

  bool empty() const { return files_.empty(); }

  // Adds the sessions of every changed file that the relay does not know
  // yet; returns how many. A file that cannot be read or parsed is reported
  // on standard error and tried again when it changes next.
  std::size_t refresh(Relay& relay);

 private:
  struct File {
    std::string path;
    off_t size = -1;
    timespec modified{};
  };
  std::vector<File> files_;
};

}  // namespace test_relay
