// The TAP-Windows device file over a queue of the Linux TAP device.

#include "platform/tap_device.hpp"

#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"
#include "tun.hpp"

namespace platform {

namespace {

constexpr std::uint32_t kTapGetMac = 0x220004;
constexpr std::uint32_t kTapGetMtu = 0x22000C;
constexpr std::uint32_t kTapSetMediaStatus = 0x220018;
constexpr std::u16string_view kPrefix = u"\\\\.\\Global\\";
constexpr std::u16string_view kSuffix = u".tap";

// What a device file needs besides its queue: the interface name and a
// socket of the namespace it was opened in, for the requests that the TAP
// queue itself does not answer. Of the open files of one device only the
// newest keeps its queue attached, so that it gets every frame.
struct OpenDevice {
  std::string name;
  ino_t netns = 0;
  // Shared with the copies that lookup() hands out, so that a request in
  // flight keeps its socket while the file is closed.
  std::shared_ptr<const base::UniqueFd> control_socket;
  std::uint64_t order = 0;
  bool attached = true;
};

std::mutex g_mutex;
std::map<int, OpenDevice> g_open;
std::uint64_t g_opened = 0;

bool same_device(const OpenDevice& a, const OpenDevice& b) { return a.name == b.name && a.netns == b.netns; }

ino_t current_netns() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

std::optional<OpenDevice> lookup(int fd) {
  std::lock_guard lock(g_mutex);
  auto it = g_open.find(fd);
  if (it == g_open.end()) return std::nullopt;
  return it->second;
}

// The queue of `device` that gets the frames; under g_mutex.
std::optional<int> attached_queue_locked(const OpenDevice& device) {
  for (const auto& [fd, open] : g_open)
    if (open.attached && same_device(open, device)) return fd;
  return std::nullopt;
}

// A request on an open device file whose interface is no more: the device
// is gone, not a file that was never there.
std::int32_t device_error(int err) {
  return err == ENODEV || err == ENXIO ? ERROR_DEV_NOT_EXIST : win32_from_errno(err);
}

std::uint32_t read_u32(std::span<const std::uint8_t> in) {
  std::uint32_t v = 0;
  std::memcpy(&v, in.data(), 4);
  return v;
}

}  // namespace

void FileHandle::reset() noexcept {
  if (native_ == INVALID_FILE_HANDLE) return;
  {
    std::lock_guard lock(g_mutex);
    base::UniqueFd queue(native_);
    std::optional<OpenDevice> closed;
    if (auto it = g_open.find(native_); it != g_open.end()) {
      closed = std::move(it->second);
      g_open.erase(it);
    }
    queue.reset();
    // The newest file still open takes the frames over.
    if (closed && closed->attached) {
      auto newest = g_open.end();
      for (auto it = g_open.begin(); it != g_open.end(); ++it) {
        if (same_device(it->second, *closed) && (newest == g_open.end() || it->second.order > newest->second.order))
          newest = it;
      }
      if (newest != g_open.end() && host::tun::set_queue_attached(newest->first, true)) newest->second.attached = true;
    }
  }
  native_ = INVALID_FILE_HANDLE;
}

std::expected<FileHandle, IoError> CreateFileW(std::u16string_view path, std::uint32_t desired_access,
                                               std::uint32_t /*share_mode*/, std::uint32_t creation_disposition,
                                               std::uint32_t /*flags_and_attributes*/) {
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix))
    return std::unexpected(IoError::from_os(ERROR_PATH_NOT_FOUND));
  auto guid_text_utf8 = from_utf16(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
  auto guid = guid_text_utf8 ? guid_from_text(*guid_text_utf8) : std::nullopt;
  if (!guid) return std::unexpected(IoError::from_os(ERROR_PATH_NOT_FOUND));
  if (creation_disposition != OPEN_EXISTING) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  if ((desired_access & (GENERIC_READ | GENERIC_WRITE)) == 0)
    return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));

  for (const auto& d : host::devices::installed()) {
    if (d.guid != *guid || d.device.host_interface.empty()) continue;
    auto queue = host::tun::open_queue(d.device.host_interface);
    if (!queue)
      return std::unexpected(
          IoError::from_os(queue.error() == ENODEV ? ERROR_FILE_NOT_FOUND : win32_from_errno(queue.error())));
    base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return std::unexpected(IoError::from_os(win32_from_errno(errno)));
    // From here the handle owns the queue, its open-file record the socket.
    const int native = queue->release();
    OpenDevice opened{d.device.host_interface, current_netns(), std::make_shared<const base::UniqueFd>(std::move(sock)),
                      0, true};
    std::lock_guard lock(g_mutex);
    opened.order = ++g_opened;
    for (auto& [other_fd, other] : g_open) {
      if (other.attached && same_device(other, opened) && host::tun::set_queue_attached(other_fd, false))
        other.attached = false;
    }
    g_open[native] = opened;
    return FileHandle(native);
  }
  return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
}

std::expected<std::uint32_t, IoError> DeviceIoControl(const FileHandle& file, std::uint32_t io_control_code,
                                                      std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (!file.valid()) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  auto device = lookup(file.native_handle());
  if (!device) return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  const int fd = file.native_handle();
  switch (io_control_code) {
    case kTapGetMac: {
      if (out.size() < 6) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
      auto mac = host::tun::hardware_address(device->control_socket->get(), device->name);
      if (!mac) return std::unexpected(IoError::from_os(device_error(mac.error())));
      std::memcpy(out.data(), mac->data(), 6);
      return 6;
    }
    case kTapGetMtu: {
      if (out.size() < 4) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
      auto mtu = host::tun::mtu(device->control_socket->get(), device->name);
      if (!mtu) return std::unexpected(IoError::from_os(device_error(mtu.error())));
      std::memcpy(out.data(), &*mtu, 4);
      return 4;
    }
    case kTapSetMediaStatus: {
      if (in.size() < 4) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
      const bool connected = read_u32(in) != 0;
      if (connected) {
        if (auto r = host::tun::set_up(device->control_socket->get(), device->name); !r) {
          return std::unexpected(IoError::from_os(device_error(r.error())));
        }
      }
      // The carrier is the device's: set through whichever file is attached.
      std::optional<int> queue;
      {
        std::lock_guard lock(g_mutex);
        queue = attached_queue_locked(*device);
      }
      if (auto r = host::tun::set_carrier(queue.value_or(fd), connected); !r)
        return std::unexpected(IoError::from_os(device_error(r.error())));
      if (out.size() >= 4) {
        std::memset(out.data(), 0, 4);
        return 4;
      }
      return 0;
    }
    default: return std::unexpected(IoError::from_os(ERROR_INVALID_FUNCTION));
  }
}

}  // namespace platform
