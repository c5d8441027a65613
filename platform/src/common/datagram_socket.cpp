/*
 * Wraps Linux UDP socket calls: single sends, batched sends and receives through sendmmsg and
 * recvmmsg, segmentation offload on send (UDP_SEGMENT), coalescing on receive (UDP_GRO), buffer
 * sizing and the path MTU. Each batch call builds a local Batch whose headers point into the
 * caller's buffers and into a per-message control area, makes one system call, and copies the
 * lengths back into the caller's entries. Every call retries on EINTR and reports any other
 * failure as an IoError taken from errno.
 */
#include "platform/datagram_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::datagram {

namespace {

// Room for one control message of either offload (a 16-bit segment size
// sent, an int received).
struct Control {
  // The alignment lets CMSG_FIRSTHDR place a header at the first byte, and an int's space also
  // holds the smaller segment size that is sent.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> bytes{};
};

// The system's description of up to kMaxBatch messages.
struct Batch {
  // The three arrays are parallel by index, and headers[i] points at iov[i] and controls[i], so a
  // Batch must outlive the system call that reads it.
  std::array<mmsghdr, kMaxBatch> headers;
  std::array<iovec, kMaxBatch> iov;
  std::array<Control, kMaxBatch> controls;

  // The header is zeroed first so that no control pointer or flags from an earlier use remain.
  msghdr& describe(std::size_t i, void* data, std::size_t size, void* name, socklen_t name_length) {
    iov[i] = iovec{data, size};
    headers[i] = mmsghdr{};
    msghdr& h = headers[i].msg_hdr;
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_name = name;
    h.msg_namelen = name_length;
    return h;
  }
};

// With Wait::no, a call that would block fails with EAGAIN instead.
int flags_of(Wait wait) { return wait == Wait::no ? MSG_DONTWAIT : 0; }

}  // namespace

// Returns the byte count the kernel accepted. MSG_NOSIGNAL turns a broken connection into an EPIPE
// error instead of a signal.
std::expected<std::size_t, IoError> send(int socket, std::span<const std::uint8_t> datagram, Wait wait, const void* to,
                                         socklen_t to_length) {
  for (;;) {
    const ssize_t sent = ::sendto(socket, datagram.data(), datagram.size(), flags_of(wait) | MSG_NOSIGNAL,
                                  static_cast<const sockaddr*>(to), to_length);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return std::unexpected(IoError::last_errno());
  }
}

std::expected<std::size_t, IoError> send_batch(int socket, std::span<Outgoing> messages, Wait wait) {
  Batch batch;
  // Only the first kMaxBatch messages go out, so the returned count may be lower than
  // messages.size(), and the caller resends the rest.
  const std::size_t count = std::min(messages.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    const Outgoing& m = messages[i];
    // sendmmsg does not write through the bytes or the address.
    msghdr& h = batch.describe(i, const_cast<std::uint8_t*>(m.bytes.data()), m.bytes.size(), const_cast<void*>(m.to),
                               m.to_length);
    // A nonzero segment size has the kernel split the bytes into datagrams of that size: 3000
    // bytes with segment 1200 leave as datagrams of 1200, 1200 and 600.
    if (m.segment_size != 0) {
      h.msg_control = batch.controls[i].bytes.data();
      h.msg_controllen = CMSG_SPACE(sizeof m.segment_size);
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof m.segment_size);
      std::memcpy(CMSG_DATA(c), &m.segment_size, sizeof m.segment_size);
    }
  }
  for (;;) {
    const int sent =
        ::sendmmsg(socket, batch.headers.data(), static_cast<unsigned>(count), flags_of(wait) | MSG_NOSIGNAL);
    if (sent >= 0) {
      // Only the first `sent` messages get their `sent` field; later entries keep whatever they
      // held before.
      for (std::size_t i = 0; i < static_cast<std::size_t>(sent); ++i) messages[i].sent = batch.headers[i].msg_len;
      return static_cast<std::size_t>(sent);
    }
    if (errno != EINTR) return std::unexpected(IoError::last_errno());
  }
}

std::expected<std::size_t, IoError> receive_batch(int socket, std::span<Received> slots, Wait wait) {
  Batch batch;
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  for (std::size_t i = 0; i < count; ++i) {
    // The full size of `from` is offered, and the kernel writes the real address length back into
    // msg_namelen.
    msghdr& h = batch.describe(i, slots[i].buffer.data(), slots[i].buffer.size(), &slots[i].from, sizeof slots[i].from);
    h.msg_control = batch.controls[i].bytes.data();
    // The whole control area is offered; the kernel lowers msg_controllen to what it wrote.
    h.msg_controllen = batch.controls[i].bytes.size();
  }
  // MSG_TRUNC makes each length the datagram's own, so one that did not
  // fit is recognised instead of taken cut short.
  const int flags = MSG_TRUNC | (wait == Wait::no ? MSG_DONTWAIT : MSG_WAITFORONE);
  for (;;) {
    // MSG_WAITFORONE blocks only until the first datagram, then takes what is already queued; a
    // null timeout adds no other bound.
    const int received = ::recvmmsg(socket, batch.headers.data(), static_cast<unsigned>(count), flags, nullptr);
    if (received < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_errno());
    }
    const auto n = static_cast<std::size_t>(received);
    for (std::size_t i = 0; i < n; ++i) {
      Received& slot = slots[i];
      msghdr& h = batch.headers[i].msg_hdr;
      slot.length = batch.headers[i].msg_len;
      slot.from_length = h.msg_namelen;
      // Reset first, so a slot without a UDP_GRO message reads as one plain datagram.
      slot.segment_size = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        // A segment size is kept only when it is smaller than the length: length 3000 with segment
        // 1200 means several coalesced datagrams, while 1200 with 1200 is a single one.
        if (segment > 0 && static_cast<std::size_t>(segment) < slot.length)
          slot.segment_size = static_cast<std::size_t>(segment);
      }
    }
    return n;
  }
}

std::expected<void, IoError> enable_coalescing(int socket) {
  const int on = 1;
  // After this, the kernel may merge datagrams, and receive_batch reports them through
  // segment_size.
  if (::setsockopt(socket, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) return std::unexpected(IoError::last_errno());
  return {};
}

std::expected<int, IoError> enlarge_buffers(int socket, int bytes) {
  // The FORCE options go past the system limit but need privilege; when one fails, the plain
  // option is tried instead, capped by that limit, and its result is ignored.
  for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(socket, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
      (void)::setsockopt(socket, SOL_SOCKET, plain, &bytes, sizeof bytes);
  }
  int got = 0;
  socklen_t size = sizeof got;
  // Returns the receive size read back rather than `bytes`: Linux doubles the requested value, and
  // the limit may cap it.
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &got, &size) != 0) return std::unexpected(IoError::last_errno());
  return got;
}

std::expected<int, IoError> path_mtu(int socket, bool v6) {
  int mtu = 0;
  socklen_t size = sizeof mtu;
  // The kernel knows a path MTU only for a connected socket; any failure is returned as its errno.
  if (::getsockopt(socket, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &size) != 0)
    return std::unexpected(IoError::last_errno());
  return mtu;
}

}  // namespace platform::datagram
