/*
 * Emulates a virtual adapter's device file and the control requests sent to it. CreateFileW checks
 * the path, access and share flags, finds the interface whose GUID the path names and whose device
 * is present, and returns one end of a Unix socket pair. That descriptor is mapped to the
 * interface LUID in machine().files, and the other end is kept in the interface's peers.
 * DeviceIoControl resolves a handle through that map, and FileHandle::reset removes the mapping
 * and closes the descriptor. Each entry point holds the fake's mutex while it touches shared
 * state.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/tap_device.hpp"
#include "platform/win32_error_codes.hpp"
#include "state.hpp"

namespace platform {
namespace fake {

// Returns only the newest peer, although the peers list keeps every earlier end as well. The
// descriptor stays owned by that list; tests read and write frames on it through the returned
// number.
int frame_peer(NetLuid luid) {
  std::lock_guard lock(mutex());
  auto* iface = find_interface(luid);
  return iface == nullptr || iface->peers.empty() ? -1 : iface->peers.back().get();
}

}  // namespace fake

// Logs the close and drops the interface mapping, so interface_info no longer counts this open. A
// temporary UniqueFd then closes the descriptor. Exchanging first leaves the handle invalid, so a
// second reset returns early.
void FileHandle::reset() noexcept {
  if (native_ == INVALID_FILE_HANDLE) return;
  std::lock_guard lock(fake::mutex());
  fake::machine().calls.emplace_back("CloseHandle/file");
  fake::machine().files.erase(native_);
  base::UniqueFd closed(std::exchange(native_, INVALID_FILE_HANDLE));
}

std::expected<FileHandle, IoError> CreateFileW(std::u16string_view path, std::uint32_t desired_access,
                                               std::uint32_t share_mode, std::uint32_t creation_disposition,
                                               std::uint32_t) {
  std::lock_guard lock(fake::mutex());
  // The scripted-failure check runs before any validation, so a fail() entry wins even for a
  // malformed path.
  if (auto code = fake::enter("CreateFileW")) return std::unexpected(IoError::from_os(*code));
  constexpr std::u16string_view prefix = u"\\\\.\\Global\\";
  constexpr std::u16string_view suffix = u".tap";
  // Only paths made of the prefix, a GUID text and the suffix are known. Any other path counts as
  // a missing path rather than a missing file.
  if (!path.starts_with(prefix) || !path.ends_with(suffix))
    return std::unexpected(IoError::from_os(ERROR_PATH_NOT_FOUND));
  // The middle part is narrowed to ASCII first. A non-ASCII unit becomes '?', so guid_from_text
  // rejects it and the open ends as ERROR_FILE_NOT_FOUND.
  const auto guid =
      guid_from_text(fake::narrow(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size())));
  if (!guid || creation_disposition != OPEN_EXISTING) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  // Both read and write access and both read and write sharing are required. Lacking any one of
  // the four bits gives ERROR_ACCESS_DENIED.
  if ((desired_access & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE) ||
      (share_mode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) != (FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  }
  fake::Interface* iface = nullptr;
  // The loop has no break, so if several interfaces carry the GUID and a device, the last one in
  // the list is used. Interfaces without a device never match.
  for (auto& candidate : fake::machine().interfaces) {
    if (candidate.guid == *guid && candidate.device_id) iface = &candidate;
  }
  fake::Device* device = iface == nullptr ? nullptr : fake::find_device(*iface->device_id);
  if (device == nullptr || !device->present) return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  // A positive failed_opens_left fails that many opens, counting down to zero. A negative value
  // fails every open and never changes. Example: with 2, the first two opens return
  // ERROR_FILE_NOT_FOUND and the third succeeds.
  if (device->failed_opens_left != 0) {
    if (device->failed_opens_left > 0) --device->failed_opens_left;
    return std::unexpected(IoError::from_os(ERROR_FILE_NOT_FOUND));
  }
  int pair[2];
  // A sequenced-packet pair keeps message boundaries, so each frame written on one end is read
  // whole on the other.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(IoError::from_os(win32_from_errno(errno)));
  }
  fake::machine().files[pair[0]] = iface->luid;
  iface->peers.emplace_back(pair[1]);
  return FileHandle(pair[0]);
}

std::expected<std::uint32_t, IoError> DeviceIoControl(const FileHandle& file, std::uint32_t io_control_code,
                                                      std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::lock_guard lock(fake::mutex());
  // The control code goes into the logged name in upper-case hex, so fail() can target a single
  // request code.
  if (auto code = fake::enter(fmt::format("DeviceIoControl/0x{:X}", io_control_code)))
    return std::unexpected(IoError::from_os(*code));
  auto it = fake::machine().files.find(file.native_handle());
  // A handle that was reset, or that this fake never issued, is reported as an invalid handle.
  if (!file.valid() || it == fake::machine().files.end())
    return std::unexpected(IoError::from_os(ERROR_INVALID_HANDLE));
  auto* iface = fake::find_interface(it->second);
  // The file map can outlive its interface, for example after DIF_REMOVE; such a handle gives
  // ERROR_GEN_FAILURE.
  if (iface == nullptr) return std::unexpected(IoError::from_os(ERROR_GEN_FAILURE));
  switch (io_control_code) {
    case 0x220004:
      // Copies the interface's six MAC bytes. An output span shorter than six fails and writes
      // nothing.
      if (out.size() < 6) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
      std::memcpy(out.data(), iface->mac.data(), 6);
      return 6;
    case 0x22000C:
      // The input must hold at least four bytes but is not read. The 32-bit MTU is copied out in
      // host byte order.
      if (in.size() < 4) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
      if (out.size() < 4) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
      std::memcpy(out.data(), &iface->mtu, 4);
      return 4;
    case 0x220018: {
      // The four input bytes become media_status, which interface_info reports, and are echoed
      // back into the output.
      if (in.size() < 4) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
      if (out.size() < 4) return std::unexpected(IoError::from_os(ERROR_INSUFFICIENT_BUFFER));
      std::uint32_t status = 0;
      std::memcpy(&status, in.data(), 4);
      iface->media_status = status;
      std::memcpy(out.data(), &status, 4);
      return 4;
    }
    default: return std::unexpected(IoError::from_os(ERROR_INVALID_FUNCTION));
  }
}

}  // namespace platform
