// The one-shot server and connecting to it by name.
//
// Socket files live in one run-time directory, mode 0700 and owned by the
// user that creates servers, so nobody else can reach, replace or pre-create
// a server's socket (root aside). The directory is opened once without
// following a symbolic link and checked on that descriptor; binding and
// connecting then go through /proc/self/fd/<dir>, so the checked directory
// is the one used even if the path is swapped underneath. A name is only
// ever used after it has been checked to be the text of a UUID.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "frame.hpp"
#include "ipc/channel.hpp"
#include "platform/files.hpp"
#include "platform/local_socket.hpp"
#include "platform/random.hpp"
#include "platform/state_root.hpp"

namespace ipc {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace local_socket = platform::local_socket;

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

platform::IoError not_the_owners(uid_t owner) {
  return platform::IoError::custom(platform::ErrorKind::PermissionDenied,
                                   fmt::format("the server does not belong to user {}", owner));
}

// Opens `dir` itself, never what a symbolic link in its place points to.
std::expected<files::Directory, platform::IoError> open_directory(const fs::path& dir) {
  auto opened = files::Directory::open(dir);
  if (!opened) {
    if (opened.error().host_errno() == ELOOP || opened.error().host_errno() == ENOTDIR)
      return std::unexpected(not_private(dir));
    return std::unexpected(std::move(opened.error()));
  }
  return std::move(*opened);
}

// The run-time directory the service manager keeps for every user: root's,
// sticky and not listable. A server's name can still be found (it is listed
// in /proc/net/unix), but not taken over: a name is never bound twice, and
// its socket file can be removed or renamed only by its owner.
bool is_drop_box(const files::FileInfo& info) { return info.owner == 0 && info.mode == 01733; }

// Creates the run-time directory when missing and opens it; it must be the
// service manager's drop box or a real directory owned by this user and
// closed to everyone else.
std::expected<files::Directory, platform::IoError> open_private_directory() {
  const fs::path dir = run_directory();
  // The state root and run/ may be shared with other parts of the program.
  fs::path partial;
  for (const auto& part : dir.parent_path()) {
    partial /= part;
    if (auto made = files::make_directory(partial, 0755); !made) return std::unexpected(std::move(made.error()));
  }
  if (auto made = files::make_directory(dir, 0700); !made) return std::unexpected(std::move(made.error()));
  auto opened = open_directory(dir);
  if (!opened) return std::unexpected(opened.error());
  auto info = opened->info();
  if (!info) return std::unexpected(std::move(info.error()));
  if (is_drop_box(*info)) return opened;
  if (info->owner != files::effective_user()) return std::unexpected(not_private(dir));
  if ((info->mode & 077) != 0) {
    if (auto changed = opened->set_mode(0700); !changed) return std::unexpected(std::move(changed.error()));
  }
  return opened;
}

// Opens the run-time directory to connect through it. Whoever may create
// entries in it could stand in for the server, so it must be closed to
// writers other than its owner, and the owner must be this user or root
// (root, the service, connects to a server of the app's user).
std::expected<files::Directory, platform::IoError> open_directory_for_connect() {
  const fs::path dir = run_directory();
  auto opened = open_directory(dir);
  if (!opened) return std::unexpected(opened.error());
  auto info = opened->info();
  if (!info) return std::unexpected(std::move(info.error()));
  const auto me = files::effective_user();
  if (is_drop_box(*info)) return opened;
  if ((info->mode & 022) != 0 || (me != 0 && info->owner != me && info->owner != 0)) {
    return std::unexpected(not_private(dir));
  }
  return opened;
}

}  // namespace

fs::path run_directory() { return platform::state_root() / "run" / "ipc"; }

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

  auto listener = local_socket::open();
  if (!listener) return std::unexpected(std::move(listener.error()));
  // bind refuses an existing file, so a name is never taken over.
  if (auto bound = local_socket::bind_in(listener->get(), *dir, file); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  // The directory already keeps others out; the file's own mode says the same.
  auto ready = dir->set_entry_mode(file, 0600);
  if (ready) ready = local_socket::listen(listener->get(), 1);
  if (!ready) {
    (void)dir->remove(file);
    return std::unexpected(std::move(ready.error()));
  }
  std::string server_name = *name;
  return CreatedServer{OneShotServer(dir->release(), std::move(*listener), std::move(*name)), std::move(server_name)};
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
  (void)files::Directory(std::move(directory_)).remove(file);
  listener_.reset();
}

std::expected<Accepted, ChannelError> OneShotServer::accept() { return accept_until(std::nullopt); }

std::expected<Accepted, ChannelError> OneShotServer::accept_for(std::chrono::milliseconds bound) {
  return accept_until(std::chrono::steady_clock::now() + bound);
}

std::expected<Accepted, ChannelError> OneShotServer::accept_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!listener_) {
    return std::unexpected(ChannelError::io(
        platform::IoError::custom(platform::ErrorKind::InvalidInput, "the one-shot server has been used already")));
  }
  auto ready = detail::wait_readable(listener_.get(), deadline);
  if (!ready || !*ready) {
    close_listener();
    if (!ready) return std::unexpected(std::move(ready.error()));
    return std::unexpected(detail::timed_out());
  }
  auto connection = local_socket::accept(listener_.get());
  // One connection only: later connectors find no server.
  close_listener();
  if (!connection) return std::unexpected(ChannelError::io(std::move(connection.error())));

  Receiver receiver(std::move(*connection));
  auto first = deadline
                   ? receiver.recv_for(std::chrono::ceil<std::chrono::milliseconds>(std::max(
                         *deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))
                   : receiver.recv();
  if (!first) return std::unexpected(std::move(first.error()));
  return Accepted{std::move(receiver), std::move(*first)};
}

std::expected<Sender, platform::IoError> connect(std::string_view name, std::optional<uid_t> owner) {
  if (!is_uuid_text(name)) {
    return std::unexpected(
        platform::IoError::custom(platform::ErrorKind::InvalidInput, "the server name is not the text of a UUID"));
  }
  const std::string file = lower_uuid_text(name) + std::string(kSocketSuffix);
  auto dir = open_directory_for_connect();
  if (!dir) return std::unexpected(dir.error());
  auto entry = dir->entry_info(file);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (entry->type != files::FileType::Socket) return std::unexpected(platform::IoError::from_errno(ECONNREFUSED));
  // In the drop box only a file's owner can remove or rename it, so the
  // owner seen here is the owner of the socket connected to below.
  if (owner && entry->owner != *owner && entry->owner != 0) return std::unexpected(not_the_owners(*owner));

  auto socket = local_socket::open();
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (auto connected = local_socket::connect_in(socket->get(), *dir, file, kConnectLimit); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return Sender(std::move(*socket));
}

}  // namespace ipc
