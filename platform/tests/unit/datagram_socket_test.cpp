// Batched datagram I/O on a real loopback UDP pair: runs cut on send and
// reported with their segment size on receive, datagrams too long for their
// buffer, and the buffer sizes asked for with and without the right to
// pass the system's limit.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/datagram_socket.hpp"

namespace {

namespace datagram = platform::datagram;
using Bytes = std::vector<std::uint8_t>;

struct Socket {
  base::UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};

  Socket() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname writes that
    // port back, so `address` can be used as a destination and compared against a datagram's
    // source.
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot bind a loopback socket: " << std::strerror(errno);
    // A bound against a hang, not a timing check.
    const timeval limit{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
};

// Receives until `count` slots are filled; what each slot held.
std::vector<datagram::Received> receive(const Socket& socket, std::size_t count, Bytes& storage,
                                        std::size_t slot_size) {
  // Each slot gets its own slot_size-byte window into one buffer owned by the caller, so the
  // returned slots' spans stay valid after return; for example, 4 slots of 65536 need 262144
  // bytes.
  storage.assign(count * slot_size, 0);
  std::vector<datagram::Received> slots(count);
  for (std::size_t i = 0; i < count; ++i) slots[i].buffer = std::span(storage).subspan(i * slot_size, slot_size);
  std::size_t filled = 0;
  // receive_batch may fill fewer slots than offered, so each call gets only the unfilled tail and
  // continues where the last stopped; the blocking wait is bounded by the socket's receive
  // timeout.
  while (filled < count) {
    const auto n = datagram::receive_batch(socket.fd.get(), std::span(slots).subspan(filled), datagram::Wait::yes);
    // On an error the loop stops rather than retrying forever, and the remaining slots keep their
    // default values.
    if (!n) {
      ADD_FAILURE() << "receive: " << std::strerror(*n.error().host_errno());
      break;
    }
    filled += *n;
  }
  return slots;
}

TEST(DatagramSocket, RunsAreCutOnSendAndReportedWithTheirSegmentSizeWhenCoalesced) {
  struct Case {
    bool coalescing;
    // Per slot: length and segment size.
    std::vector<std::pair<std::size_t, std::size_t>> expected;
  };
  // With coalescing, the 2500-byte run cut into 1000-byte segments arrives in one slot that
  // reports segment size 1000, while the lone 300 bytes stay separate with size 0; without it, the
  // receiver sees four plain datagrams of 1000, 1000, 500 and 300.
  const Case cases[] = {
      {true, {{2500, 1000}, {300, 0}}},
      {false, {{1000, 0}, {1000, 0}, {500, 0}, {300, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coalescing ? "coalescing" : "plain");
    Socket sender;
    Socket receiver;
    if (c.coalescing) {
      ASSERT_TRUE(datagram::enable_coalescing(receiver.fd.get()));
    }

    Bytes run;
    for (const std::size_t size : {1000u, 1000u, 500u})
      run.insert(run.end(), size, static_cast<std::uint8_t>(run.size() / 1000 + 1));
    const Bytes alone(300, 0xAA);
    std::array<datagram::Outgoing, 2> messages{
        datagram::Outgoing{
            .bytes = run, .segment_size = 1000, .to = &receiver.address, .to_length = sizeof receiver.address},
        datagram::Outgoing{.bytes = alone, .to = &receiver.address, .to_length = sizeof receiver.address}};
    const auto sent = datagram::send_batch(sender.fd.get(), messages, datagram::Wait::no);
    ASSERT_TRUE(sent) << std::strerror(*sent.error().host_errno());
    // Two messages are counted, and the run's `sent` is its whole 2500 bytes, not one per segment.
    ASSERT_EQ(*sent, 2u);
    EXPECT_EQ(messages[0].sent, run.size());
    EXPECT_EQ(messages[1].sent, alone.size());

    Bytes storage;
    // 65536-byte slots leave room for a whole coalesced run, so no slot is truncated.
    const auto slots = receive(receiver, c.expected.size(), storage, 65536);
    Bytes joined;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(slots[i].length, c.expected[i].first) << i;
      EXPECT_EQ(slots[i].segment_size, c.expected[i].second) << i;
      EXPECT_FALSE(slots[i].truncated()) << i;
      ASSERT_EQ(slots[i].from_length, sizeof(sockaddr_in)) << i;
      // The source is compared byte for byte with the sender's bound address, port included.
      EXPECT_EQ(std::memcmp(&slots[i].from, &sender.address, sizeof sender.address), 0) << i;
      const auto bytes = slots[i].bytes();
      joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    Bytes all = run;
    all.insert(all.end(), alone.begin(), alone.end());
    EXPECT_EQ(joined, all);
  }
}

TEST(DatagramSocket, ADatagramLongerThanItsBufferKeepsItsWholeLengthAndItsBeginning) {
  Socket sender;
  Socket receiver;
  // Connecting lets datagram::send go out without a destination address.
  ASSERT_TRUE(
      ::connect(sender.fd.get(), reinterpret_cast<const sockaddr*>(&receiver.address), sizeof receiver.address) == 0);
  Bytes big(2000);
  // The uint8_t values wrap after 255, so the first 1000 bytes show the beginning was kept.
  std::iota(big.begin(), big.end(), std::uint8_t{0});
  const Bytes small(10, 0x55);
  for (const Bytes* d : {static_cast<const Bytes*>(&big), &small}) {
    const auto sent = datagram::send(sender.fd.get(), *d, datagram::Wait::no);
    ASSERT_TRUE(sent) << std::strerror(*sent.error().host_errno());
    EXPECT_EQ(*sent, d->size());
  }

  Bytes storage;
  // A 1000-byte slot holds only half of the 2000-byte datagram, yet its length reports all 2000.
  const auto slots = receive(receiver, 2, storage, 1000);
  EXPECT_EQ(slots[0].length, big.size());
  EXPECT_TRUE(slots[0].truncated());
  EXPECT_EQ(Bytes(slots[0].bytes().begin(), slots[0].bytes().end()), Bytes(big.begin(), big.begin() + 1000));
  EXPECT_EQ(slots[1].length, small.size());
  EXPECT_FALSE(slots[1].truncated());
  EXPECT_EQ(Bytes(slots[1].bytes().begin(), slots[1].bytes().end()), small);

  // Nothing queued any more: a try that would block says so.
  std::array<datagram::Received, 1> more{datagram::Received{storage}};
  // Wait::no returns an error instead of blocking when the queue is empty.
  const auto none = datagram::receive_batch(receiver.fd.get(), more, datagram::Wait::no);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().host_errno() == EAGAIN || none.error().host_errno() == EWOULDBLOCK)
      << *none.error().host_errno();
}

// A missing or unreadable file leaves the value at 0, which the test's checks reject.
int system_limit(const char* name) {
  std::ifstream in(std::string("/proc/sys/net/core/") + name);
  int value = 0;
  in >> value;
  return value;
}

bool has_net_admin() {
  // Pid 0 means the calling thread; version 3 uses two 32-bit words, CAP_NET_ADMIN/32 picks the
  // word and %32 the bit.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

// Capabilities belong to the thread: this one gives its own up and ends.
bool drop_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Only the effective bit is cleared, and success also requires a fresh check to show it gone.
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  return ::syscall(SYS_capset, &header, data) == 0 && !has_net_admin();
}

TEST(DatagramSocket, BuffersPassTheSystemLimitOnlyWithTheRightAndFallBackToItWithout) {
  const int receive_limit = system_limit("rmem_max");
  const int send_limit = system_limit("wmem_max");
  ASSERT_GT(receive_limit, 0);
  ASSERT_GT(send_limit, 0);
  struct Case {
    bool privileged;
    int asked;
    // What the system reports: twice what it granted.
    int receive;
    int send;
  };
  // Twice the larger limit is above both limits.
  const int beyond = std::max(receive_limit, send_limit) * 2;
  const Case cases[] = {
      {false, beyond, 2 * receive_limit, 2 * send_limit},
      // Below the limit, the plain request is what counts.
      {false, 64 * 1024, 128 * 1024, 128 * 1024},
      {true, beyond, 2 * beyond, 2 * beyond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.privileged ? "privileged" : "unprivileged") << " " << c.asked);
    // Skipping ends the whole test, so the privileged case comes last, after the unprivileged ones
    // have run.
    if (c.privileged && !has_net_admin()) {
      GTEST_SKIP() << "needs CAP_NET_ADMIN";
    }
    int send = 0;
    // Starting as an error means a thread that never assigns `got` fails the check below.
    std::expected<int, platform::IoError> got =
        std::unexpected(platform::IoError::from_kind(platform::ErrorKind::Other));
    // True by default so privileged cases, which drop nothing, pass the check.
    bool dropped = true;
    // The drop happens on a new thread and ends with it, so this thread keeps its right for the
    // privileged case.
    std::thread([&] {
      if (!c.privileged) dropped = drop_net_admin();
      Socket socket;
      got = datagram::enlarge_buffers(socket.fd.get(), c.asked);
      socklen_t length = sizeof send;
      ::getsockopt(socket.fd.get(), SOL_SOCKET, SO_SNDBUF, &send, &length);
    }).join();
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(got) << std::strerror(*got.error().host_errno());
    EXPECT_EQ(*got, c.receive);
    EXPECT_EQ(send, c.send);
  }
}

}  // namespace
