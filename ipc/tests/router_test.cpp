#include "ipc/router.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "test_support.hpp"

namespace ipc {
namespace {

using namespace std::chrono_literals;

// What one route saw, in order; "released" marks the release hook.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Waits until `count` events are in (or a generous bound passes).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// A decoder of the tests' own: one byte, 0xEE is refused.
std::expected<int, SerializationError> decode_byte(Message m) {
  if (m.payload.size() != 1 || m.payload[0] == 0xEE) {
    return std::unexpected(SerializationError{codec::ErrorKind::UnknownVariant});
  }
  return m.payload[0];
}

Channel make_channel() { return std::move(*channel()); }

void add_journal_route(Router& router, Receiver rx, Journal& journal, std::shared_ptr<int> token = nullptr) {
  router.add_route(
      std::move(rx), decode_byte,
      [&journal, token](std::expected<int, SerializationError> r) {
        journal.add(r ? std::to_string(*r) : r.error().display());
      },
      [&journal] { journal.add("released"); });
}

TEST(Router, DeliversInOrderThenReleasesAndDropsTheCallback) {
  Journal journal;  // outlives the router
  Router router;
  auto [tx, rx] = make_channel();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  add_journal_route(router, std::move(rx), journal, std::move(token));

  for (std::uint8_t i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(Message{{i}, {}}).has_value());
  ASSERT_TRUE(tx.send(Message{{0xEE}, {}}).has_value());
  ASSERT_TRUE(tx.send(Message{{7}, {}}).has_value());
  { Sender gone = std::move(tx); }

  auto events = journal.wait_for(103);
  ASSERT_EQ(events.size(), 103u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)], std::to_string(i));
  // A failed decode is delivered and the route goes on.
  EXPECT_EQ(events[100], "Serialization/Deserialization error");
  EXPECT_EQ(events[101], "7");
  EXPECT_EQ(events[102], "released");
  // The callback (and what it holds) is destroyed once released.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
}

TEST(Router, RoutesAreIndependentAndCanBeAddedFromACallback) {
  Journal journal_first;
  Journal journal_second;
  Router router;
  auto first = make_channel();
  auto second = make_channel();
  // The first route registers the second one from the router thread.
  auto pending = std::make_shared<std::optional<Receiver>>(std::move(second.receiver));
  router.add_route(
      std::move(first.receiver), decode_byte,
      [&, pending](std::expected<int, SerializationError> r) {
        journal_first.add(std::to_string(r.value_or(-1)));
        if (*pending) {
          add_journal_route(router, std::move(**pending), journal_second);
          pending->reset();
        }
      },
      [&] { journal_first.add("released"); });

  ASSERT_TRUE(first.sender.send(Message{{1}, {}}).has_value());
  ASSERT_EQ(journal_first.wait_for(1).size(), 1u);
  ASSERT_TRUE(second.sender.send(Message{{2}, {}}).has_value());
  { Sender gone = std::move(second.sender); }
  EXPECT_EQ(journal_second.wait_for(2), (std::vector<std::string>{"2", "released"}));
  // The first route is untouched by the second one's end.
  ASSERT_TRUE(first.sender.send(Message{{3}, {}}).has_value());
  EXPECT_EQ(journal_first.wait_for(2), (std::vector<std::string>{"1", "3"}));
}

// A malformed record, an empty one included (it reads like the end of the
// stream), never ends the route.
TEST(Router, MalformedRecordIsLoggedAndTheRouteGoesOn) {
  const std::vector<std::uint8_t> records[] = {{9, 9}, {}};
  for (const auto& junk : records) {
    SCOPED_TRACE(junk.size());
    auto& logs = base::log::testing::CaptureLogger::install();
    Journal journal;
    Router router;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    auto rx = Receiver::from_endpoint(Endpoint(Endpoint::Side::Receiving, UniqueFd(fds[1])));
    add_journal_route(router, std::move(*rx), journal);

    ASSERT_EQ(::send(fds[0], junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    // Handled while the peer is still there.
    const std::uint8_t probe[] = {0, 0, 5};
    ASSERT_EQ(::send(fds[0], probe, sizeof probe, 0), 3);
    EXPECT_EQ(journal.wait_for(1), std::vector<std::string>{"5"});
    auto tx = Sender::from_endpoint(Endpoint(Endpoint::Side::Sending, UniqueFd(fds[0])));
    ASSERT_TRUE(tx->send(Message{{4}, {}}).has_value());
    { Sender gone = std::move(*tx); }

    EXPECT_EQ(journal.wait_for(3), (std::vector<std::string>{"5", "4", "released"}));
    auto errors = logs.messages(base::log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("malformed channel message"), std::string::npos) << errors[0];
  }
}

TEST(Router, GlobalRouterIsOneInstance) {
  EXPECT_EQ(&Router::global(), &Router::global());
  auto [tx, rx] = make_channel();
  std::promise<int> got;
  Router::global().add_route(std::move(rx), decode_byte,
                             [&got](std::expected<int, SerializationError> r) { got.set_value(*r); });
  ASSERT_TRUE(tx.send(Message{{9}, {}}).has_value());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 9);
}

}  // namespace
}  // namespace ipc
