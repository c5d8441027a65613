/*
 * Runs work under another file-system identity (fs uid, fs gid and supplementary groups), and
 * turns identities into and out of the text "user:group:g1,g2". as_file_identity runs the work in
 * place when the identity already matches, and otherwise on a new thread. That thread switches its
 * own credentials with raw system calls and is joined before returning, so the rest of the process
 * keeps its identity.
 */
#include "platform/file_identity.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace platform::files {

namespace {

// The whole text must be one number in T's range: "", "12a", "-1" and out-of-range values all give
// nullopt.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// On the calling thread only: the C library's own calls of these names
// change every thread of the process.
int take_identity(const FileIdentity& who) {
  // A failure here returns its errno before the fs ids are touched.
  if (::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0) return errno;
  (void)::syscall(SYS_setfsgid, who.group);
  (void)::syscall(SYS_setfsuid, who.user);
  // Both calls answer with the identity held before; asking again tells
  // whether the change took.
  const auto group = static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1)));
  const auto user = static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
  return group == who.group && user == who.user ? 0 : EPERM;
}

}  // namespace

FileIdentity own_file_identity() {
  FileIdentity me{::geteuid(), ::getegid(), {}};
  // The first call only counts the groups. The second may return fewer, so the vector is cut to
  // `got`, and an error leaves it empty.
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    me.groups.resize(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, me.groups.data());
    me.groups.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return me;
}

std::expected<void, IoError> as_file_identity(const FileIdentity& who, const std::function<void()>& work) {
  const FileIdentity me = own_file_identity();
  // A match on user and group is enough, except for root, where the supplementary groups must
  // match too.
  if (who.user == me.user && who.group == me.group && (who.user != 0 || who.groups == me.groups)) {
    work();
    return {};
  }
  int failed = 0;
  try {
    // Joining before return keeps the captured references (failed, who, work) valid, and the
    // changed credentials end with the thread.
    std::thread([&] {
      failed = take_identity(who);
      if (failed == 0) work();
    }).join();
  } catch (const std::system_error&) {
    // The std::thread constructor throws system_error when no thread can be started, which is
    // reported as EAGAIN.
    return std::unexpected(IoError::from_errno(EAGAIN));
  }
  if (failed != 0) return std::unexpected(IoError::from_errno(failed));
  return {};
}

std::string format_file_identity(const FileIdentity& who) {
  // For example, user 1000, group 100 and groups 4 and 27 give "1000:100:4,27"; with no groups the
  // text is "1000:100:".
  return fmt::format("{}:{}:{}", who.user, who.group, fmt::join(who.groups, ","));
}

std::optional<FileIdentity> parse_file_identity(std::string_view text) {
  const auto first = text.find(':');
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  // Two colons are required; "1000:100" gives nullopt.
  if (second == std::string_view::npos) return std::nullopt;
  auto user = number<uid_t>(text.substr(0, first));
  auto group = number<gid_t>(text.substr(first + 1, second - first - 1));
  if (!user || !group) return std::nullopt;
  FileIdentity who{*user, *group, {}};
  std::string_view rest = text.substr(second + 1);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto g = number<gid_t>(rest.substr(0, comma));
    if (!g) return std::nullopt;
    who.groups.push_back(*g);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
    // A trailing comma, as in "4,", is refused; an empty entry, as in ",4", fails in number
    // instead.
    if (rest.empty()) return std::nullopt;
  }
  return who;
}

}  // namespace platform::files
