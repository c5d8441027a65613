// Sends arbitrary records, with descriptors attached, to a receiving end and
// receives them. The first input byte says what rides along: bits 0-1 that
// many channel sockets, bit 2 a memory file (bit 3: sealed) of the size in
// the second byte, bit 4 a pipe; the rest is the record. Each record is
// received as one message or dropped whole as malformed, never taken for the
// peer's end; nothing stays queued, no descriptor leaks, and a received
// message travels again unchanged.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/local_socket.hpp"

namespace {

using namespace ipc;
using fuzz::check;

struct Link {
  int raw = -1;  // the sending socket, owned by `sender`
  Sender sender;
  Receiver receiver;
};

Link& link() {
  static Link* l = [] {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
    auto tx = Sender::from_endpoint(Endpoint(Endpoint::Side::Sending, UniqueFd(fds[0])));
    auto rx = Receiver::from_endpoint(Endpoint(Endpoint::Side::Receiving, UniqueFd(fds[1])));
    check(tx.has_value() && rx.has_value());
    return new Link{fds[0], std::move(*tx), std::move(*rx)};
  }();
  return *l;
}

// The descriptors an input attaches; closed here once sent.
std::vector<UniqueFd> attachments(std::uint8_t plan, std::uint8_t file_size) {
  std::vector<UniqueFd> out;
  for (int i = 0; i < (plan & 3); ++i) out.push_back(fuzz::fresh_end(Endpoint::Side::Sending).release_fd());
  if ((plan & 4) != 0) {
    UniqueFd file(::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    check(file.valid());
    std::vector<std::uint8_t> bytes(file_size, 0x5A);
    check(::write(file.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    if ((plan & 8) != 0) check(::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) == 0);
    out.push_back(std::move(file));
  }
  if ((plan & 16) != 0) {
    int pipe_fds[2];
    check(::pipe2(pipe_fds, O_CLOEXEC) == 0);
    const UniqueFd writer(pipe_fds[1]);
    out.emplace_back(pipe_fds[0]);
  }
  return out;
}

// Sends `record` as it is, not framed by the channel.
bool send_raw(int socket, const std::vector<std::uint8_t>& record, const std::vector<UniqueFd>& fds) {
  std::vector<int> raw_fds;
  for (const auto& fd : fds) raw_fds.push_back(fd.get());
  const std::span<const std::uint8_t> parts[] = {record};
  return platform::local_socket::send_record(socket, parts, raw_fds).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 40000) return 0;
  Link& l = link();
  const int before = fuzz::lowest_free_descriptor();
  {
    std::vector<std::uint8_t> record(data + 2, data + size);
    auto fds = attachments(data[0], data[1]);
    const bool sent = send_raw(l.raw, record, fds);
    fds.clear();
    if (sent) {
      auto got = l.receiver.try_recv();
      if (got) {
        check(got->has_value());
        Message message = std::move(**got);
        check(message.ends.size() <= kMaxAttachedEnds);
        std::vector<Endpoint::Side> sides;
        for (const auto& end : message.ends) {
          check(end.native_handle() >= 0);
          sides.push_back(end.side());
        }
        const std::vector<std::uint8_t> payload = message.payload;
        check(l.sender.send(std::move(message)).has_value());
        auto again = l.receiver.try_recv();
        check(again.has_value() && again->has_value());
        check((*again)->payload == payload && (*again)->ends.size() == sides.size());
        for (std::size_t i = 0; i < sides.size(); ++i) check((*again)->ends[i].side() == sides[i]);
      } else {
        check(!got.error().is_disconnected());
        check(got.error().io_error() != nullptr && got.error().io_error()->kind() == platform::ErrorKind::InvalidData);
      }
    }
    auto rest = l.receiver.try_recv();
    check(rest.has_value() && !rest->has_value());
  }
  check(fuzz::lowest_free_descriptor() == before);
  return 0;
}
