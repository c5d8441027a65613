#pragma once
// Acting on files as another user could: the identity the file system
// checks an access against (user, group, supplementary groups), taken by
// one thread of a root process for a piece of work and gone with it.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.hpp"

namespace platform::files {

struct FileIdentity {
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity this process acts as.
FileIdentity own_file_identity();

// Runs `work` on a new thread whose file-system identity is `who`, and
// waits for it: what it opens, creates or follows is checked as for that
// user, and what it creates belongs to that user; root's overriding rights
// are gone on that thread. The rest of the process keeps its identity.
// EPERM, with `work` not run, when the identity cannot be taken.
std::expected<void, IoError> as_file_identity(const FileIdentity& who, const std::function<void()>& work);

// "uid:gid:g1,g2,…" and back; nothing for malformed text.
std::string format_file_identity(const FileIdentity& who);
std::optional<FileIdentity> parse_file_identity(std::string_view text);

}  // namespace platform::files
