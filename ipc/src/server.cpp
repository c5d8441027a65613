// The one-shot server and connecting to it by name.
//
// Socket files live in one run-time directory, mode 0700 and owned by the
// user that creates servers, so nobody else can reach, replace or pre-create
// a server's socket (root aside). The directory is opened once without
// following a symbolic link and checked on that descriptor; binding and
// connecting then go through /proc/self/fd/<dir>, so the checked directory
// is the one used even if the path is swapped underneath. A name is only
// ever used after it has been checked to be the text of a UUID.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame.hpp"
#include "ipc/channel.hpp"
#include "platform/random.hpp"

namespace ipc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSocketSuffix = ".sock";

std::string lower_uuid_text(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<std::string, platform::IoError> random_uuid_text() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::system_preferred_random(bytes)) {
    if (auto r = platform::system_fallback_random(bytes); !r) return std::unexpected(r.error());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

platform::IoError not_private(const fs::path& dir) {
  return platform::IoError::custom(
      platform::ErrorKind::PermissionDenied,
      fmt::format("the message channel's directory {} is not private to this user", dir.string()));
}

int make_directory(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return 0;
  return errno;
}

struct OpenDirectory {
  UniqueFd fd;
  struct stat st;
};

// Opens `dir` itself, never what a symbolic link in its place points to.
std::expected<OpenDirectory, platform::IoError> open_directory(const fs::path& dir) {
  OpenDirectory out{UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
                    {}};
  // A drop box cannot be read by its users; a path handle serves for names in it.
  if (!out.fd && errno == EACCES) out.fd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(not_private(dir));
    return std::unexpected(platform::IoError::last_errno());
  }
  if (::fstat(out.fd.get(), &out.st) != 0) return std::unexpected(platform::IoError::last_errno());
  return out;
}

// The run-time directory the service manager keeps for every user: root's,
// sticky and not listable, so a server's random name can be neither found
// nor taken over, and its socket file removed only by its owner.
bool is_drop_box(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & 07777) == (S_ISVTX | S_IRWXU | S_IWGRP | S_IXGRP | S_IWOTH | S_IXOTH);
}

// Creates the run-time directory when missing and opens it; it must be the
// service manager's drop box or a real directory owned by this user and
// closed to everyone else.
std::expected<UniqueFd, platform::IoError> open_private_directory() {
  const fs::path dir = run_directory();
  // The state root and run/ may be shared with other parts of the program.
  fs::path partial;
  for (const auto& part : dir.parent_path()) {
    partial /= part;
    if (int err = make_directory(partial, 0755); err != 0) {
      return std::unexpected(platform::IoError::from_errno(err));
    }
  }
  if (int err = make_directory(dir, 0700); err != 0) {
    return std::unexpected(platform::IoError::from_errno(err));
  }
  auto opened = open_directory(dir);
  if (!opened) return std::unexpected(opened.error());
  auto& [fd, st] = *opened;
  if (is_drop_box(st)) return std::move(fd);
  if (st.st_uid != ::geteuid()) return std::unexpected(not_private(dir));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(platform::IoError::last_errno());
  }
  return std::move(fd);
}

// Opens the run-time directory to connect through it. Whoever may create
// entries in it could stand in for the server, so it must be closed to
// writers other than its owner, and the owner must be this user or root
// (root, the service, connects to a server of the app's user).
std::expected<UniqueFd, platform::IoError> open_directory_for_connect() {
  const fs::path dir = run_directory();
  auto opened = open_directory(dir);
  if (!opened) return std::unexpected(opened.error());
  auto& [fd, st] = *opened;
  const uid_t me = ::geteuid();
  if (is_drop_box(st)) return std::move(fd);
  if ((st.st_mode & 022) != 0 || (me != 0 && st.st_uid != me && st.st_uid != 0)) {
    return std::unexpected(not_private(dir));
  }
  return std::move(fd);
}

// The address of `file` inside the directory open as `dir_fd`.
std::expected<sockaddr_un, platform::IoError> address_in(int dir_fd, std::string_view file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}/{}", dir_fd, file);
  if (path.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(platform::IoError::from_errno(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

fs::path run_directory() {
  const char* env = std::getenv("QUARRO_LAN_HOST_ROOT");
  fs::path root =
      (env != nullptr && *env != '\0') ? fs::path(env) : fs::path("/var/lib/quarro-lan-host");
  return root / "run" / "ipc";
}

bool is_uuid_text(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::expected<CreatedServer, platform::IoError> OneShotServer::create() {
  auto dir = open_private_directory();
  if (!dir) return std::unexpected(dir.error());
  auto name = random_uuid_text();
  if (!name) return std::unexpected(name.error());
  const std::string file = *name + std::string(kSocketSuffix);

  UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(platform::IoError::last_errno());
  auto addr = address_in(dir->get(), file);
  if (!addr) return std::unexpected(addr.error());
  // bind refuses an existing file, so a name is never taken over.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(platform::IoError::last_errno());
  }
  // The directory already keeps others out; the file's own mode says the same.
  if (::fchmodat(dir->get(), file.c_str(), 0600, 0) != 0 || ::listen(listener.get(), 1) != 0) {
    auto err = platform::IoError::last_errno();
    ::unlinkat(dir->get(), file.c_str(), 0);
    return std::unexpected(err);
  }
  std::string server_name = *name;
  return CreatedServer{OneShotServer(std::move(*dir), std::move(listener), std::move(*name)),
                       std::move(server_name)};
}

OneShotServer& OneShotServer::operator=(OneShotServer&& other) noexcept {
  if (this != &other) {
    close_listener();
    directory_ = std::move(other.directory_);
    listener_ = std::move(other.listener_);
    name_ = std::move(other.name_);
  }
  return *this;
}

OneShotServer::~OneShotServer() { close_listener(); }

void OneShotServer::close_listener() {
  if (!listener_) return;
  const std::string file = name_ + std::string(kSocketSuffix);
  ::unlinkat(directory_.get(), file.c_str(), 0);
  listener_.reset();
  directory_.reset();
}

std::expected<Accepted, ChannelError> OneShotServer::accept() { return accept_until(std::nullopt); }

std::expected<Accepted, ChannelError> OneShotServer::accept_for(std::chrono::milliseconds bound) {
  return accept_until(std::chrono::steady_clock::now() + bound);
}

std::expected<Accepted, ChannelError> OneShotServer::accept_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!listener_) {
    return std::unexpected(ChannelError::io(platform::IoError::custom(
        platform::ErrorKind::InvalidInput, "the one-shot server has been used already")));
  }
  auto ready = detail::wait_readable(listener_.get(), deadline);
  if (!ready || !*ready) {
    close_listener();
    if (!ready) return std::unexpected(std::move(ready.error()));
    return std::unexpected(detail::timed_out());
  }
  UniqueFd connection;
  for (;;) {
    connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection || errno != EINTR) break;
  }
  const int accept_errno = errno;
  // One connection only: later connectors find no server.
  close_listener();
  if (!connection)
    return std::unexpected(ChannelError::io(platform::IoError::from_errno(accept_errno)));

  Receiver receiver(std::move(connection));
  auto first = deadline ? receiver.recv_for(std::chrono::ceil<std::chrono::milliseconds>(
                              std::max(*deadline - std::chrono::steady_clock::now(),
                                       std::chrono::steady_clock::duration::zero())))
                        : receiver.recv();
  if (!first) return std::unexpected(std::move(first.error()));
  return Accepted{std::move(receiver), std::move(*first)};
}

std::expected<Sender, platform::IoError> connect(std::string_view name) {
  if (!is_uuid_text(name)) {
    return std::unexpected(platform::IoError::custom(platform::ErrorKind::InvalidInput,
                                                     "the server name is not the text of a UUID"));
  }
  const std::string file = lower_uuid_text(name) + std::string(kSocketSuffix);
  auto dir = open_directory_for_connect();
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::fstatat(dir->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(platform::IoError::last_errno());
  }
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(platform::IoError::from_errno(ECONNREFUSED));

  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(platform::IoError::last_errno());
  auto addr = address_in(dir->get(), file);
  if (!addr) return std::unexpected(addr.error());
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(platform::IoError::last_errno());
  }
  return Sender(std::move(socket));
}

}  // namespace ipc
