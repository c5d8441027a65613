/*
 * Exercises the local message channel and the one-shot named server that lets a peer reach it.
 * Channel tests build a Sender/Receiver pair with make_channel and send Message values, each a
 * byte payload plus a list of Endpoint ends. They check whole delivery, typed ends, per-thread
 * ordering, disconnect reporting, size limits, recovery from malformed raw records, and timeouts.
 * OneShotServer tests create a server in a TempHostRoot, whose run directory sits at root/run/ipc,
 * and reach it through connect by its UUID text name. They check naming, file modes, directory
 * ownership, one-shot use, and timeouts. returns_within guards calls that must not block forever.
 */
#include "ipc/channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstring>
#include <future>
#include <regex>
#include <thread>

#include <sys/un.h>

#include "base/unique_fd.hpp"
#include "test_support.hpp"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using testing::pattern_bytes;
using testing::peer_closed;
using testing::TempHostRoot;

// Unwraps channel() for tests that need a working pair; a creation failure is recorded by the
// non-fatal expectation.
Channel make_channel() {
  auto c = channel();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// Checks the display text of each error kind, including that the IO text wraps the platform
// error's own display and ends with a period.
TEST(ChannelError, Texts) {
  struct Case {
    ChannelError error;
    std::string display;
  };
  const Case cases[] = {
      {ChannelError::encoding(SerializationError{codec::ErrorKind::BadBool}),
       "Error in decoding or encoding: Serialization/Deserialization error."},
      {ChannelError::io(platform::IoError::from_errno(EACCES)),
       "Error in IO: " + platform::IoError::from_errno(EACCES).display() + "."},
      {ChannelError::disconnected(), "Ipc Disconnected."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // Every decode failure shows the same text; only the debug form tells them apart.
  EXPECT_EQ(SerializationError{codec::ErrorKind::UnknownVariant}.display(), "Serialization/Deserialization error");
  EXPECT_EQ(SerializationError{codec::ErrorKind::UnknownVariant}.debug(), "SerializationError(UnknownVariant)");
}

TEST(Channel, MessagesOfEverySizeArriveWhole) {
  // Around the inline limit and well beyond it (1 MiB).
  const std::size_t sizes[] = {0, 1, 32 * 1024 - 1, 32 * 1024, 32 * 1024 + 1, 300 * 1000, 1 << 20};
  // The pair is reused across every size, so each round also checks that earlier messages left
  // nothing behind.
  auto [tx, rx] = make_channel();
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // A fresh channel per size supplies one sending and one receiving end to attach, so end
    // transfer is tested at every payload size.
    auto attached = make_channel();
    // The pattern seed is the size truncated to a byte; for example 32 * 1024 + 1 = 32769 gives
    // seed 1.
    Message m{pattern_bytes(size, static_cast<std::uint8_t>(size)), {}};
    m.ends.push_back(*attached.sender.take_endpoint());
    m.ends.push_back(std::move(attached.receiver).into_endpoint());
    ASSERT_TRUE(tx.send(std::move(m)).has_value());

    auto got = rx.recv();
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->payload, pattern_bytes(size, static_cast<std::uint8_t>(size)));
    // Ends arrive in the order they were attached and keep their side.
    ASSERT_EQ(got->ends.size(), 2u);
    EXPECT_EQ(got->ends[0].side(), Endpoint::Side::Sending);
    EXPECT_EQ(got->ends[1].side(), Endpoint::Side::Receiving);
  }
}

TEST(Channel, AttachedEndKeepsWorkingAndTheSenderKeepsNoHandle) {
  auto carrier = make_channel();
  auto inner = make_channel();
  Message m{{7}, {}};
  m.ends.push_back(*inner.sender.take_endpoint());
  ASSERT_TRUE(carrier.sender.send(std::move(m)).has_value());
  // Taking the endpoint detaches it, so the original sender holds no handle once the message is
  // sent.
  EXPECT_FALSE(inner.sender.holds_handle());

  auto got = carrier.receiver.recv();
  ASSERT_TRUE(got.has_value());
  // The received endpoint is turned back into a Sender; it still feeds inner.receiver.
  auto moved = Sender::from_endpoint(std::move(got->ends[0]));
  ASSERT_TRUE(moved.has_value());
  ASSERT_TRUE(moved->send(Message{{1, 2, 3}, {}}).has_value());
  auto inner_got = inner.receiver.recv();
  ASSERT_TRUE(inner_got.has_value());
  EXPECT_EQ(inner_got->payload, (std::vector<std::uint8_t>{1, 2, 3}));

  // The received copy was the last handle: dropping it closes the channel.
  EXPECT_FALSE(peer_closed(inner.receiver));
  *moved = make_channel().sender;
  // Assigning a fresh sender over the received one drops the last handle to the inner channel, so
  // its receiver now sees the peer closed.
  EXPECT_TRUE(peer_closed(inner.receiver));
}

TEST(Channel, EndsAreTypedBySide) {
  auto c = make_channel();
  // from_endpoint checks the side. On a mismatch the error carries the endpoint back, which is why
  // error().side() is readable.
  auto wrong = Receiver::from_endpoint(*c.sender.take_endpoint());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().side(), Endpoint::Side::Sending);
  EXPECT_FALSE(Sender::from_endpoint(std::move(c.receiver).into_endpoint()).has_value());
}

TEST(Channel, ConcurrentSendersNeverInterleave) {
  auto [tx, rx] = make_channel();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of tx; copies share one end, as same_end shows in a later
    // test.
    threads.emplace_back([t, sender = tx] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every fifth message goes through a memory file.
        std::size_t size = (i % 5 == 0) ? 100 * 1000 : 64;
        // Bytes 0 and 1 are overwritten with the thread and the index so the receiver can check
        // order per thread. For example, t = 2 and i = 3 seed the pattern with 2 * 40 + 3 = 83.
        auto payload = pattern_bytes(size, static_cast<std::uint8_t>(t * kPerThread + i));
        payload[0] = static_cast<std::uint8_t>(t);
        payload[1] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(sender.send(Message{std::move(payload), {}}).has_value());
      }
    });
  }
  // The next index expected from each thread; messages from different threads may mix, but each
  // thread's own must come in order.
  int next[kThreads] = {};
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    auto got = rx.recv();
    ASSERT_TRUE(got.has_value());
    const int t = got->payload[0];
    const int i = got->payload[1];
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]++) << "out of order for thread " << t;
    // Rebuilds the expected payload from the stamped bytes and the received size, so a torn or
    // spliced message fails here.
    auto expected = pattern_bytes(got->payload.size(), static_cast<std::uint8_t>(t * kPerThread + i));
    expected[0] = static_cast<std::uint8_t>(t);
    expected[1] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(got->payload, expected);
  }
  // Joined only after all messages are read; an ASSERT inside a thread only leaves that lambda.
  for (auto& th : threads) th.join();
}

TEST(Channel, DisconnectIsReportedBothWays) {
  {
    auto [tx, rx] = make_channel();
    ASSERT_TRUE(tx.send(Message{{1}, {}}).has_value());
    ASSERT_TRUE(tx.send(Message{{2}, {}}).has_value());
    { Sender gone = std::move(tx); }
    // Queued messages first, then the end.
    EXPECT_EQ(rx.recv()->payload, std::vector<std::uint8_t>{1});
    EXPECT_EQ(rx.recv()->payload, std::vector<std::uint8_t>{2});
    // Only after both queued messages are drained does recv report the disconnect.
    auto end = rx.recv();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().is_disconnected());
  }
  {
    auto c = make_channel();
    { Receiver gone = std::move(c.receiver); }
    auto attached = make_channel();
    Message m{{1}, {}};
    m.ends.push_back(*attached.sender.take_endpoint());
    // The receiver is gone, so the send fails with Disconnected even though it carries an end.
    auto sent = c.sender.send(std::move(m));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().display(), "Ipc Disconnected.");
    // The failed send left nothing behind: the attached end is closed.
    EXPECT_TRUE(peer_closed(attached.receiver));
  }
}

TEST(Channel, HandedOverEndLeavesEveryCopyWithoutHandle) {
  auto [tx, rx] = make_channel();
  // Copying a Sender shares the end rather than duplicating it.
  Sender copy = tx;
  ASSERT_TRUE(Sender::same_end(tx, copy));
  // Taking the endpoint from one copy empties every copy sharing that end.
  auto end = tx.take_endpoint();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(copy.holds_handle());
  EXPECT_FALSE(copy.take_endpoint().has_value());
  // A copy without a handle reports Disconnected, not an IO error.
  auto sent = copy.send(Message{{1}, {}});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is_disconnected());
  // The channel itself is still open through the detached end.
  EXPECT_FALSE(peer_closed(rx));

  // An end that never had a handle behaves the same.
  EXPECT_TRUE(Sender().send(Message{{1}, {}}).error().is_disconnected());
  // A default-constructed Sender starts without a handle.
  EXPECT_FALSE(Sender().holds_handle());
}

TEST(Channel, OversizedMessagesAreRefusedWhole) {
  auto [tx, rx] = make_channel();
  // One byte over kMaxPayloadSize is refused with InvalidInput before anything is queued.
  Message big{std::vector<std::uint8_t>(kMaxPayloadSize + 1), {}};
  auto sent = tx.send(std::move(big));
  ASSERT_FALSE(sent.has_value());
  ASSERT_NE(sent.error().io_error(), nullptr);
  EXPECT_EQ(sent.error().io_error()->kind(), platform::ErrorKind::InvalidInput);

  Message many{{1}, {}};
  std::vector<Receiver> peers;
  // The loop runs kMaxAttachedEnds + 1 times, one end over the limit.
  for (std::size_t i = 0; i <= kMaxAttachedEnds; ++i) {
    auto c = make_channel();
    many.ends.push_back(*c.sender.take_endpoint());
    peers.push_back(std::move(c.receiver));
  }
  sent = tx.send(std::move(many));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().io_error()->kind(), platform::ErrorKind::InvalidInput);
  // The refused message's ends are closed by the failed send, so their receivers see the peer
  // gone.
  EXPECT_TRUE(peer_closed(peers.front()));
  // Nothing reached the channel: try_recv succeeds with an empty optional.
  EXPECT_FALSE(rx.try_recv().value().has_value());
}

// Records a peer of another build could send: each is dropped whole with an
// InvalidData error and the next good message is received normally.
TEST(Channel, MalformedRecordsAreDroppedWhole) {
  // Each case writes one raw record, optionally with a single descriptor, ahead of a good message.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> record;
    bool attach_socket;        // one channel socket in SCM_RIGHTS
    bool attach_plain_file;    // one unsealed regular file in SCM_RIGHTS
    bool peer_leaves = false;  // the sender closes after the good message
  };
  const Case cases[] = {
      {"short header", {0}, false, false},
      {"unknown placement", {9, 0}, false, false},
      {"end without descriptor", {0, 1, 1}, false, false},
      {"descriptor without end", {0, 0, 5}, true, false},
      {"unknown side", {0, 1, 9}, true, false},
      {"memory file missing", {1, 0, 3, 0, 0, 0, 0, 0, 0, 0}, false, false},
      {"payload file not sealed", {1, 0, 3, 0, 0, 0, 0, 0, 0, 0}, false, true},
      // Reads the same as the end of the stream, yet the peer is still there.
      {"empty record", {}, false, false},
      {"empty record, then the peer leaves", {}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    // A raw SEQPACKET pair keeps record boundaries and lets the test write records that a Sender
    // would never produce.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // fds[1] is wrapped as the receiving end, so the Receiver under test reads whatever is written
    // on fds[0].
    auto rx = Receiver::from_endpoint(Endpoint(Endpoint::Side::Receiving, UniqueFd(fds[1])));
    ASSERT_TRUE(rx.has_value());

    auto extra = make_channel();
    // An unsealed memory file holding three bytes, attached in the plain-file case.
    UniqueFd file(::memfd_create("t", MFD_CLOEXEC));
    ASSERT_EQ(::write(file.get(), "abc", 3), 3);
    // Picks which descriptor travels in SCM_RIGHTS when one is attached.
    int attached = c.attach_socket ? extra.receiver.native_handle() : file.get();
    std::vector<std::uint8_t> record = c.record;
    iovec iov{record.data(), record.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for exactly one descriptor, aligned as cmsghdr needs.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // Without an attachment msg_control stays null and no control data is sent.
    if (c.attach_socket || c.attach_plain_file) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &attached, sizeof(int));
    }
    // The malformed record goes out first on the raw socket.
    ASSERT_GE(::sendmsg(fds[0], &msg, 0), 0);
    // The same socket, now wrapped as a Sender, sends the good message {42} right after the bad
    // record.
    auto tx = Sender::from_endpoint(Endpoint(Endpoint::Side::Sending, UniqueFd(fds[0])));
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->send(Message{{42}, {}}).has_value());
    // Dropping the sender here makes the stream end after the good message.
    if (c.peer_leaves) Sender gone = std::move(*tx);

    // The bad record alone is rejected with InvalidData.
    auto bad = rx->recv();
    ASSERT_FALSE(bad.has_value());
    ASSERT_NE(bad.error().io_error(), nullptr) << bad.error().debug();
    EXPECT_EQ(bad.error().io_error()->kind(), platform::ErrorKind::InvalidData);
    // The following recv still gets the good message, so one bad record does not break framing.
    auto good = rx->recv();
    ASSERT_TRUE(good.has_value()) << good.error().debug();
    EXPECT_EQ(good->payload, std::vector<std::uint8_t>{42});
    EXPECT_TRUE(good->ends.empty());
    // Disconnected only when the peer left. Otherwise the channel is still open and empty, which
    // shows the empty record was not taken as end of stream.
    auto next = rx->try_recv();
    if (c.peer_leaves) {
      ASSERT_FALSE(next.has_value());
      EXPECT_TRUE(next.error().is_disconnected());
    } else {
      ASSERT_TRUE(next.has_value()) << next.error().debug();
      EXPECT_FALSE(next->has_value());
    }
  }
}

TEST(Channel, NonBlockingAndBoundedReceive) {
  auto [tx, rx] = make_channel();
  // try_recv on an empty open channel succeeds with no message rather than failing.
  auto none = rx.try_recv();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // recv_for with nothing sent fails with a TimedOut IO error after the limit.
  auto late = rx.recv_for(20ms);
  ASSERT_FALSE(late.has_value());
  ASSERT_NE(late.error().io_error(), nullptr);
  EXPECT_EQ(late.error().io_error()->kind(), platform::ErrorKind::TimedOut);

  ASSERT_TRUE(tx.send(Message{{5}, {}}).has_value());
  auto got = rx.recv_for(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, std::vector<std::uint8_t>{5});
}

// --- one-shot server -------------------------------------------------------

TEST(OneShotServer, NameIsARandomVersion4UuidText) {
  // TempHostRoot moves the run directory under a temporary tree, as run_directory() == root.path()
  // / "run" / "ipc" shows in a later test.
  TempHostRoot root;
  auto a = OneShotServer::create();
  auto b = OneShotServer::create();
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_TRUE(b.has_value());
  // Lower-case hex only, the version digit 4, and a variant digit from 8 to b.
  static const std::regex kV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a->name, kV4)) << a->name;
  EXPECT_EQ(a->server.name(), a->name);
  // Two servers created back to back get different names.
  EXPECT_NE(a->name, b->name);
}

TEST(OneShotServer, SocketFileIsPrivateAndGoesAwayAfterUse) {
  TempHostRoot root;
  std::string name;
  {
    auto created = OneShotServer::create();
    ASSERT_TRUE(created.has_value());
    name = created->name;
    // The directory is created owner-only (0700) and owned by the effective user.
    const auto dir = run_directory();
    EXPECT_EQ(dir, root.path() / "run" / "ipc");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The socket file is named <name>.sock and is owner read/write only (0600).
    ASSERT_EQ(::lstat((dir / (name + ".sock")).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Destroyed without accepting: nothing is left to connect to.
  EXPECT_FALSE(std::filesystem::exists(run_directory() / (name + ".sock")));
  // With the socket file removed, connecting by name yields NotFound.
  auto late = connect(name);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), platform::ErrorKind::NotFound);
}

TEST(OneShotServer, AcceptsOneConnectionWithItsFirstMessage) {
  TempHostRoot root;
  auto created = OneShotServer::create();
  ASSERT_TRUE(created.has_value());
  // Connecting and sending work before accept; both messages wait in the connection.
  auto tx = connect(created->name);
  ASSERT_TRUE(tx.has_value()) << tx.error().display();
  ASSERT_TRUE(tx->send(Message{{1}, {}}).has_value());
  ASSERT_TRUE(tx->send(Message{{2}, {}}).has_value());

  // accept hands back the first message separately and a receiver for everything after it.
  auto accepted = created->server.accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  EXPECT_EQ(accepted->first_message.payload, std::vector<std::uint8_t>{1});
  EXPECT_EQ(accepted->receiver.recv()->payload, std::vector<std::uint8_t>{2});

  // Spent: the file is gone, a second connect and a second accept fail.
  EXPECT_FALSE(std::filesystem::exists(run_directory() / (created->name + ".sock")));
  EXPECT_FALSE(connect(created->name).has_value());
  // A spent server refuses a second accept.
  EXPECT_FALSE(created->server.accept().has_value());
}

TEST(OneShotServer, AcceptReportsTimeoutAndEarlyClose) {
  TempHostRoot root;
  {
    auto created = OneShotServer::create();
    ASSERT_TRUE(created.has_value());
    // No connector within 30 ms gives a TimedOut IO error.
    auto r = created->server.accept_for(30ms);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->kind(), platform::ErrorKind::TimedOut);
  }
  {
    auto created = OneShotServer::create();
    ASSERT_TRUE(created.has_value());
    {
      // The connector closes without sending anything.
      auto tx = connect(created->name);
      ASSERT_TRUE(tx.has_value());
    }
    // A connection closed before its first message is reported as a disconnect, not a timeout.
    auto r = created->server.accept_for(5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Ipc Disconnected.");
  }
}

TEST(OneShotServer, ConnectChecksTheName) {
  TempHostRoot root;
  auto created = OneShotServer::create();
  ASSERT_TRUE(created.has_value());
  // The same name in upper-case hex, used at the end to show case does not matter.
  std::string upper = created->name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    bool valid_text;
  };
  // Each malformed name must fail with InvalidInput; the well-formed one has no server, so it
  // fails with NotFound.
  const Case cases[] = {
      {"", false},
      {"not-a-uuid", false},
      {"../../../../../../../../../../../etc", false},  // 36 characters
      {"0123456789abcdef0123456789abcdef0123", false},
      {"{" + created->name.substr(0, 34) + "}", false},
      {created->name + "/", false},
      {"00000000-0000-4000-8000-000000000000", true},  // no such server
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // is_uuid_text must agree with the validity the case expects.
    EXPECT_EQ(is_uuid_text(c.name), c.valid_text);
    auto r = connect(c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.valid_text ? platform::ErrorKind::NotFound : platform::ErrorKind::InvalidInput);
  }
  // Upper-case hex names the same server.
  auto tx = connect(upper);
  // The upper-case form reaches the server created above.
  ASSERT_TRUE(tx.has_value()) << tx.error().display();
}

TEST(OneShotServer, RefusesADirectoryOthersCouldWriteTo) {
  TempHostRoot root;
  const auto dir = root.path() / "run" / "ipc";
  std::filesystem::create_directories(dir.parent_path());

  // A symbolic link in place of the directory.
  std::filesystem::create_directory(root.path() / "elsewhere");
  // A symbolic link in place of the directory is refused with PermissionDenied.
  std::filesystem::create_directory_symlink(root.path() / "elsewhere", dir);
  auto r = OneShotServer::create();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::PermissionDenied);
  std::filesystem::remove(dir);

  // Another user's directory.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The directory now belongs to a user other than the test's; this needs the privilege to chown.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  r = OneShotServer::create();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), platform::ErrorKind::PermissionDenied);
  // Ownership goes back to the test's user for the remaining steps.
  ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), ::getegid()), 0);

  // Our own directory left open: tightened before use.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  r = OneShotServer::create();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A connector refuses a directory that others may write to.
  ASSERT_EQ(::chmod(dir.c_str(), 0733), 0);
  auto c = connect(r->name);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), platform::ErrorKind::PermissionDenied);
}

// The service manager's drop box (root's, 1733): an ordinary user's app opens
// its server there and the root service reaches it; the user can neither
// list the box nor is the box tightened by a root app.
TEST(OneShotServer, UsersShareTheServiceManagersDropBox) {
  // Changing user in the child needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempHostRoot root;
  const auto dir = root.path() / "run" / "ipc";
  std::filesystem::create_directories(dir);
  // The parents are 0755 so the unprivileged child can pass through. The box is 01733: sticky, and
  // others may write and search but not list it.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 01733), 0);

  auto own = OneShotServer::create();
  ASSERT_TRUE(own.has_value()) << own.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // A server created by root leaves the shared box's mode, sticky bit included, unchanged.
  EXPECT_EQ(st.st_mode & 07777, 01733u);

  // The child sends its server name back over this pipe.
  int name_pipe[2];
  ASSERT_EQ(::pipe(name_pipe), 0);
  base::UniqueFd name_from_child(name_pipe[0]);
  base::UniqueFd name_to_parent(name_pipe[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Exit codes 10 to 14 mark the step at which the child failed; 0 means its server received
  // payload {7}.
  if (child == 0) {
    name_from_child.reset();
    // The group is dropped before the user, because once the user is unprivileged it can no longer
    // change its group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    // Listing must fail with EACCES, since others have no read bit on the box.
    if (::opendir(dir.c_str()) != nullptr || errno != EACCES) ::_exit(11);
    auto created = OneShotServer::create();
    if (!created) ::_exit(12);
    if (::write(name_to_parent.get(), created->name.data(), created->name.size()) !=
        static_cast<ssize_t>(created->name.size()))
      ::_exit(13);
    // Closing the write end lets the parent's read see end of file if the name was short.
    name_to_parent.reset();
    auto accepted = created->server.accept_for(30s);
    if (!accepted || accepted->first_message.payload != std::vector<std::uint8_t>{7}) ::_exit(14);
    ::_exit(0);
  }
  name_to_parent.reset();
  // A UUID text is 36 characters.
  std::string name(36, '\0');
  std::size_t got = 0;
  // Reads until all 36 bytes arrive or the pipe ends or fails.
  while (got < name.size()) {
    const ssize_t n = ::read(name_from_child.get(), name.data() + got, name.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  name_from_child.reset();
  // The parent connects only when a whole name arrived; otherwise the child's exit status reports
  // the failure.
  if (got == name.size()) {
    // Only a server of the user named (or root's) is connected to.
    auto refused = connect(name, 4242);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), platform::ErrorKind::PermissionDenied);
    // Naming the child's user lets the connection through.
    auto tx = connect(name, 65534);
    EXPECT_TRUE(tx.has_value()) << tx.error().display();
    if (tx) {
      EXPECT_TRUE(tx->send(Message{{7}, {}}).has_value());
    }
  }
  int status = 0;
  // The child's status is 0 only if its server accepted the message {7} sent here.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs `body` on a thread of its own: its result, or none when it has not
// returned within `limit` (a failure; the thread is left behind).
template <typename T>
std::optional<T> returns_within(std::chrono::seconds limit, std::function<T()> body) {
  // The packaged_task stores the result, or an exception, for the future; result.get() rethrows an
  // exception thrown by body.
  std::packaged_task<T()> task(std::move(body));
  auto result = task.get_future();
  // Detached, so a body that never returns cannot hold the test past the limit.
  std::thread(std::move(task)).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(OneShotServer, AServerThatTakesNoConnectionFailsTheConnectInTime) {
  TempHostRoot root;
  auto created = OneShotServer::create();
  ASSERT_TRUE(created.has_value()) << created.error().display();
  // Connections nobody accepts, until the server's queue is full.
  sockaddr_un addr{};
  // Builds the socket's address by hand to connect without the library.
  addr.sun_family = AF_UNIX;
  const std::string path = (run_directory() / (created->name + ".sock")).string();
  // The path plus its terminating NUL must fit sun_path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::vector<UniqueFd> queued;
  // Non-blocking connects succeed while the listen queue has room and fail with EAGAIN once it is
  // full; the 1000 cap bounds the loop.
  for (int i = 0; i < 1000; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(fd));
  }
  const std::string name = created->name;
  // connect runs on its own thread, so a connect that never returns is caught by the 30 s limit.
  auto kind = returns_within<std::optional<platform::ErrorKind>>(30s, [name]() -> std::optional<platform::ErrorKind> {
    auto connected = connect(name);
    if (connected) return std::nullopt;
    return connected.error().kind();
  });
  ASSERT_TRUE(kind.has_value()) << "the connect still waits";
  // With the queue full, connect must give up with TimedOut rather than wait.
  EXPECT_EQ(*kind, std::optional(platform::ErrorKind::TimedOut));
}

TEST(Channel, APeerThatTakesNothingLosesTheLinkInsteadOfHoldingTheSender) {
  auto made = channel();
  ASSERT_TRUE(made.has_value());
  // tx is a copy sharing made->sender's end; the receiver is never read while sending.
  Sender tx = made->sender;
  struct Outcome {
    std::size_t delivered = 0;
    std::optional<ChannelError> failed, next;
  };
  // Sends up to a million small messages until one fails, then tries one more.
  auto outcome = returns_within<Outcome>(30s, [tx] {
    Outcome o;
    for (; o.delivered < 1000000; ++o.delivered) {
      if (auto sent = tx.send(Message{{1, 2, 3}, {}}); !sent) {
        o.failed = sent.error();
        break;
      }
    }
    if (auto again = tx.send(Message{{4}, {}}); !again) o.next = again.error();
    return o;
  });
  ASSERT_TRUE(outcome.has_value()) << "the send still waits";
  // The send that cannot proceed fails with TimedOut instead of blocking.
  ASSERT_TRUE(outcome->failed.has_value());
  ASSERT_NE(outcome->failed->io_error(), nullptr) << outcome->failed->debug();
  EXPECT_EQ(outcome->failed->io_error()->kind(), platform::ErrorKind::TimedOut);
  // After the timeout the link is dropped: the next send reports Disconnected.
  ASSERT_TRUE(outcome->next.has_value());
  EXPECT_TRUE(outcome->next->is_disconnected()) << outcome->next->debug();
  // Dropping the link also emptied the other copy of the sender.
  EXPECT_FALSE(made->sender.holds_handle());
  // The peer gets what was sent whole, then sees the link end.
  std::size_t read = 0;
  // Drains everything that did arrive until the receiver reports the disconnect.
  for (;;) {
    auto got = made->receiver.recv_for(10s);
    if (!got) {
      EXPECT_TRUE(got.error().is_disconnected()) << got.error().debug();
      break;
    }
    EXPECT_EQ(got->payload, (std::vector<std::uint8_t>{1, 2, 3}));
    ++read;
  }
  // Exactly the messages counted as delivered arrive, each whole, none partial.
  EXPECT_EQ(read, outcome->delivered);
}

}  // namespace
}  // namespace ipc
