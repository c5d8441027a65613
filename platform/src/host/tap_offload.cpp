// The offload stream of a Linux TAP device: the adapter's own descriptor is
// closed and a new one attached in its place with IFF_VNET_HDR, offloads set
// with TUNSETOFFLOAD.
//
// IFF_VNET_HDR and the offloads belong to the device, not to a descriptor,
// and the system takes a new IFF_VNET_HDR only from the first descriptor
// attached: with another one open, the new descriptor inherits whatever
// the device has, which is read back. A plain open (tun.cpp) clears the
// offloads again, so a device that a session left behind is plain for the
// next one.

#include "platform/tap_offload.hpp"

#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/win32_error_codes.hpp"

namespace platform {

namespace {

constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
constexpr short kKept = IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE;

IoError not_supported() { return IoError::from_os(ERROR_NOT_SUPPORTED); }

}  // namespace

std::expected<OffloadFrameStream, IoError> OffloadFrameStream::open(const executor_type& executor, FileHandle& file) {
  ifreq ifr{};
  if (!file.valid() || ::ioctl(file.native_handle(), TUNGETIFF, &ifr) != 0) return std::unexpected(not_supported());
  if ((ifr.ifr_flags & IFF_TAP) == 0) return std::unexpected(not_supported());
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last_errno());
  unsigned features = 0;
  if (::ioctl(fd.get(), TUNGETFEATURES, &features) != 0 || (features & IFF_VNET_HDR) == 0) {
    return std::unexpected(not_supported());
  }
  // From here on the adapter's frames are this stream's.
  file.reset();
  ifreq attach = ifr;
  attach.ifr_flags = static_cast<short>((ifr.ifr_flags & kKept) | IFF_VNET_HDR);
  ifreq now{};
  if (::ioctl(fd.get(), TUNSETIFF, &attach) != 0 || ::ioctl(fd.get(), TUNGETIFF, &now) != 0) {
    return std::unexpected(IoError::last_errno());
  }
  const bool header = (now.ifr_flags & IFF_VNET_HDR) != 0;
  int header_size = 10;
  // Refused offloads leave the header, with no large packet behind it.
  if (!header || ::ioctl(fd.get(), TUNSETVNETHDRSZ, &header_size) != 0 ||
      ::ioctl(fd.get(), TUNSETOFFLOAD, kOffloads) != 0)
    (void)::ioctl(fd.get(), TUNSETOFFLOAD, 0u);
  stream_type stream(executor);
  boost::system::error_code ec;
  stream.assign(fd.get(), ec);
  if (!ec) (void)fd.release();  // the stream owns it now
  // The try_ calls must never block the calling thread.
  if (!ec) stream.non_blocking(true, ec);
  if (ec) {
    return std::unexpected(IoError::from_errno(ec.value()));
  }
  return OffloadFrameStream(std::move(stream), header);
}

std::size_t OffloadFrameStream::try_write_gathered(std::span<const std::span<const std::uint8_t>> parts,
                                                   boost::system::error_code& ec) {
  std::array<iovec, 128> iov;
  const std::size_t count = std::min(parts.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i)
    iov[i] = iovec{const_cast<std::uint8_t*>(parts[i].data()), parts[i].size()};  // writev does not write through it
  for (;;) {
    const ssize_t n = ::writev(stream_.native_handle(), iov.data(), static_cast<int>(count));
    if (n >= 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace platform
