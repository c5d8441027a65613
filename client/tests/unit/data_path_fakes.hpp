#pragma once
// In-memory stand-ins for the two roles of a session's data path (the
// adapter and the wire to the relay server) and a virtual clock, for pump
// and ping tests that need no root and no real time.
//
// Everything runs on one io_context driven by the test thread: a test
// queues input, runs the context until nothing is left to do, and looks at
// what came out.

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "client/session_clock.hpp"
#include "shared/datagram_transport.hpp"

namespace fakes {

using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

inline boost::system::error_code os_error(int e) { return {e, boost::system::system_category()}; }

// A wait that another party ends: wait() suspends until notify(), or ends
// with operation_aborted when the waiting task is stopped.
class Readiness {
 public:
  explicit Readiness(asio::io_context& ctx) : timer_(ctx, asio::steady_timer::time_point::max()) {}

  asio::awaitable<boost::system::error_code> wait() {
    notified_ = false;
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (notified_) co_return boost::system::error_code{};
    co_return ec ? ec : asio::error::operation_aborted;
  }
  void notify() {
    notified_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

// The adapter: what the system hands out (frames, or read errors) is queued
// by the test; what the pump writes is kept.
class MemoryAdapter {
 public:
  explicit MemoryAdapter(asio::io_context& ctx) : readable_(ctx), writable_(ctx) {}

  // A frame the pump will read.
  void hand_out(Bytes frame) {
    incoming_.emplace_back(std::move(frame));
    readable_.notify();
  }
  // A read that fails with errno `e`.
  void fail_read(int e) {
    incoming_.emplace_back(os_error(e));
    readable_.notify();
  }
  // From now on every read fails with `e` at once and the device stays
  // ready, as a TAP does after its interface was deleted.
  void fail_every_read(int e) {
    lasting_read_error_ = os_error(e);
    readable_.notify();
  }
  // Writes that fail with errno `e`, or a would-block for the next `n`.
  void fail_every_write(int e) { lasting_write_error_ = os_error(e); }
  void block_writes(std::size_t n) { blocked_writes_ = n; }
  void unblock_writes() {
    blocked_writes_ = 0;
    writable_.notify();
  }

  std::size_t try_read(std::span<std::uint8_t> buffer, boost::system::error_code& ec) {
    ++reads;
    if (lasting_read_error_) {
      ec = *lasting_read_error_;
      return 0;
    }
    if (incoming_.empty()) {
      ec = asio::error::would_block;
      return 0;
    }
    auto item = std::move(incoming_.front());
    incoming_.pop_front();
    if (auto* error = std::get_if<boost::system::error_code>(&item)) {
      ec = *error;
      return 0;
    }
    // As a Linux TAP: a frame longer than the buffer is cut silently.
    const auto& frame = std::get<Bytes>(item);
    const std::size_t n = std::min(frame.size(), buffer.size());
    std::memcpy(buffer.data(), frame.data(), n);
    ec.clear();
    return n;
  }

  std::size_t try_write(std::span<const std::uint8_t> frame, boost::system::error_code& ec) {
    if (blocked_writes_ > 0) {
      --blocked_writes_;
      ec = asio::error::would_block;
      return 0;
    }
    if (lasting_write_error_) {
      ec = *lasting_write_error_;
      return 0;
    }
    written.emplace_back(frame.begin(), frame.end());
    ec.clear();
    return frame.size();
  }

  asio::awaitable<boost::system::error_code> wait_readable() {
    if (!incoming_.empty() || lasting_read_error_) co_return boost::system::error_code{};
    co_return co_await readable_.wait();
  }
  asio::awaitable<boost::system::error_code> wait_writable() {
    if (blocked_writes_ == 0) co_return boost::system::error_code{};
    co_return co_await writable_.wait();
  }

  std::vector<Bytes> written;
  std::size_t reads = 0;

 private:
  std::deque<std::variant<Bytes, boost::system::error_code>> incoming_;
  std::optional<boost::system::error_code> lasting_read_error_;
  std::optional<boost::system::error_code> lasting_write_error_;
  std::size_t blocked_writes_ = 0;
  Readiness readable_;
  Readiness writable_;
};

// The adapter with offloads: reads give packets behind a virtio-net header,
// writes take them (gathered). What the pump writes is kept header first.
class MemoryOffloadAdapter {
 public:
  explicit MemoryOffloadAdapter(asio::io_context& ctx) : plain_(ctx) {}

  void hand_out(const Bytes& header, const Bytes& packet) {
    Bytes all(header);
    all.insert(all.end(), packet.begin(), packet.end());
    plain_.hand_out(std::move(all));
  }

  std::size_t try_read(std::span<std::uint8_t> buffer, boost::system::error_code& ec) {
    return plain_.try_read(buffer, ec);
  }
  std::size_t try_write_gathered(std::span<const std::span<const std::uint8_t>> parts, boost::system::error_code& ec) {
    Bytes all;
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    ec.clear();
    written.push_back(std::move(all));
    return written.back().size();
  }
  std::size_t try_write(std::span<const std::uint8_t> frame, boost::system::error_code& ec) {
    const std::array<std::uint8_t, 10> zero{};
    const std::span<const std::uint8_t> parts[] = {zero, frame};
    return try_write_gathered(parts, ec) - zero.size();
  }
  asio::awaitable<boost::system::error_code> wait_readable() { return plain_.wait_readable(); }
  asio::awaitable<boost::system::error_code> wait_writable() { return plain_.wait_writable(); }

  std::vector<Bytes> written;

 private:
  MemoryAdapter plain_;
};

inline sockaddr_storage server_address() {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5000);
  v4.sin_addr.s_addr = htonl(0xC6120001);  // 198.18.0.1
  sockaddr_storage s{};
  std::memcpy(&s, &v4, sizeof v4);
  return s;
}

// The wire between the session and the relay server, as the session's end
// sees it. Datagrams from the server are queued by the test (or generated
// without end); what the session sends is kept. Sends can be made to
// would-block or fail.
class MemoryWire {
 public:
  explicit MemoryWire(asio::io_context& ctx) : readable_(ctx), writable_(ctx) {}

  void from_server(Bytes datagram) {
    incoming_.push_back(std::move(datagram));
    readable_.notify();
  }
  // Datagrams of one size (the last may be shorter) handed over together,
  // as the system does with coalesced receives.
  void run_from_server(const std::vector<Bytes>& datagrams) {
    Bytes all;
    for (const auto& d : datagrams) all.insert(all.end(), d.begin(), d.end());
    runs_.emplace_back(incoming_.size(), datagrams.front().size());
    from_server(std::move(all));
  }
  // Datagrams made on demand, for a server that never stops sending.
  void endless_from_server(std::function<Bytes()> make) {
    endless_ = std::move(make);
    readable_.notify();
  }
  void block_sends() { sends_blocked_ = true; }
  void unblock_sends() {
    sends_blocked_ = false;
    writable_.notify();
  }
  // The next sends fail with errno `e` (all of them when `count` is 0).
  void fail_sends(int e, std::size_t count = 0) {
    send_error_ = os_error(e);
    failing_sends_ = count;
  }
  void heal_sends() { send_error_.reset(); }

  std::size_t try_send(std::span<const std::uint8_t> datagram, boost::system::error_code& ec) {
    const std::span<const std::uint8_t> one[] = {datagram};
    return try_send_many(one, ec) == 1 ? datagram.size() : 0;
  }

  std::size_t try_send_many(std::span<const std::span<const std::uint8_t>> datagrams, boost::system::error_code& ec) {
    ++send_calls;
    if (sends_blocked_) {
      ec = asio::error::would_block;
      return 0;
    }
    if (send_error_) {
      ec = *send_error_;
      if (failing_sends_ > 0 && --failing_sends_ == 0) send_error_.reset();
      return 0;
    }
    for (const auto& d : datagrams) sent.emplace_back(d.begin(), d.end());
    ec.clear();
    return datagrams.size();
  }

  std::size_t try_receive_many(std::span<shared::ReceivedDatagram> slots, boost::system::error_code& ec) {
    ++receive_calls;
    std::size_t n = 0;
    while (n < slots.size() && (!incoming_.empty() || endless_)) {
      Bytes datagram;
      std::size_t segment = 0;
      if (!incoming_.empty()) {
        if (!runs_.empty() && runs_.front().first == 0) {
          segment = runs_.front().second;
          runs_.pop_front();
        }
        for (auto& run : runs_) --run.first;
        datagram = std::move(incoming_.front());
        incoming_.pop_front();
      } else {
        datagram = endless_();
      }
      auto& slot = slots[n++];
      slot.length = datagram.size();
      slot.segment_size = segment;
      std::memcpy(slot.buffer.data(), datagram.data(), std::min(datagram.size(), slot.buffer.size()));
      slot.from = server_address();
      slot.from_length = sizeof(sockaddr_in);
      ++received;
    }
    if (n == 0)
      ec = asio::error::would_block;
    else
      ec.clear();
    return n;
  }

  asio::awaitable<boost::system::error_code> wait_writable() {
    if (!sends_blocked_) co_return boost::system::error_code{};
    co_return co_await writable_.wait();
  }
  asio::awaitable<boost::system::error_code> wait_readable() {
    if (!incoming_.empty() || endless_) co_return boost::system::error_code{};
    co_return co_await readable_.wait();
  }

  std::vector<Bytes> sent;
  std::size_t send_calls = 0;
  std::size_t receive_calls = 0;
  std::size_t received = 0;

 private:
  std::deque<Bytes> incoming_;
  std::deque<std::pair<std::size_t, std::size_t>> runs_;  // queue position, segment size
  std::function<Bytes()> endless_;
  bool sends_blocked_ = false;
  std::optional<boost::system::error_code> send_error_;
  std::size_t failing_sends_ = 0;
  Readiness readable_;
  Readiness writable_;
};

static_assert(shared::DatagramTransport<MemoryWire>);

// Virtual time: sleeps and waits end at once but move the clock on, and
// events scheduled with at() happen when the clock passes them.
class VirtualClock final : public client::SessionClock {
 public:
  duration now() const { return now_; }
  void at(duration when, std::function<void()> action) { events_.emplace(when, std::move(action)); }
  void after(duration delay, std::function<void()> action) { at(now_ + delay, std::move(action)); }

  asio::awaitable<void> sleep(duration pause) override {
    sleeps.push_back(pause);
    advance_to(now_ + pause);
    co_await yield();
  }

  asio::awaitable<std::optional<std::uint32_t>> receive_within(runtime::Receiver<std::uint32_t>& values,
                                                               duration wait) override {
    const duration deadline = now_ + wait;
    for (;;) {
      auto value = values.try_recv();
      if (value) co_return *value;
      if (value.error() == runtime::TryRecvError::closed) co_return std::nullopt;
      if (events_.empty() || events_.begin()->first > deadline) break;
      run_next();
    }
    now_ = deadline;
    co_await yield();
    co_return std::nullopt;
  }

  std::vector<duration> sleeps;

 private:
  void run_next() {
    auto node = events_.extract(events_.begin());
    now_ = std::max(now_, node.key());
    node.mapped()();
  }
  void advance_to(duration t) {
    while (!events_.empty() && events_.begin()->first <= t) run_next();
    now_ = t;
  }
  // Lets the other tasks run, and honours a stop as a real wait would.
  static asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  duration now_{};
  std::multimap<duration, std::function<void()>> events_;
};

// A coroutine on the test's io_context that the test can stop.
class Task {
 public:
  Task(asio::io_context& ctx, asio::awaitable<void> body) {
    asio::co_spawn(ctx, std::move(body),
                   asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr) { ended_ = true; }));
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void stop() { signal_.emit(asio::cancellation_type::terminal); }
  bool ended() const { return ended_; }

 private:
  asio::cancellation_signal signal_;
  bool ended_ = false;
};

// Runs what is ready until nothing is; the fakes never wait on real time.
inline void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

}  // namespace fakes
