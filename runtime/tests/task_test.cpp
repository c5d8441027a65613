/*
 * Tests tasks end to end. abort cancels whatever operation a task awaits and returns at once, and
 * a dropped or detached handle leaves the task running. join gives the value, or nothing after an
 * abort, and escaped exceptions panic. shutdown aborts suspended tasks. block_on_this_thread runs
 * a body on the caller's thread while its spawns go to the workers. spawn_blocking runs jobs on
 * threads started on demand. kAwaited lists the operations that abort must interrupt.
 */
#include "base/panic.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace runtime {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;
using testing::eventually;

// A named kind of operation. op stores in keep whatever must stay alive so the operation cannot
// end on its own, and the test holds keep past the abort.
struct Awaited {
  std::string name;
  // Starts an operation that never completes by itself and awaits it.
  std::function<awaitable<void>(std::shared_ptr<void>& keep)> op;
};

// Each case leaves the task suspended in a different kind of operation.
const Awaited kAwaited[] = {
    {"timer", [](std::shared_ptr<void>&) -> awaitable<void> { co_await sleep(1h); }},
    {"channel",
     [](std::shared_ptr<void>& keep) -> awaitable<void> {
       auto [tx, rx] = unbounded_channel<int>();
       keep = std::make_shared<Sender<int>>(tx);  // the channel stays open
       co_await rx.recv();
     }},
    {"broadcast",
     [](std::shared_ptr<void>& keep) -> awaitable<void> {
       auto [tx, rx] = broadcast<int>(4);
       keep = std::make_shared<BroadcastSender<int>>(tx);
       co_await rx.recv();
     }},
    {"udp receive",
     [](std::shared_ptr<void>&) -> awaitable<void> {
       using boost::asio::ip::udp;
       // Bound to port 0 on loopback, so the system picks a free port and the receive waits.
       udp::socket socket(co_await boost::asio::this_coro::executor,
                          udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
       char buf[64];
       co_await socket.async_receive(boost::asio::buffer(buf), boost::asio::use_awaitable);
     }},
    {"mutex",
     [](std::shared_ptr<void>& keep) -> awaitable<void> {
       auto mutex = std::make_shared<AsyncMutex>();
       // The lock is taken here and the guard is kept alive through keep, so lock() below has to
       // wait.
       auto held = std::make_shared<std::optional<AsyncMutexGuard>>(mutex->try_lock());
       // Aliasing constructor: keep points at the guard, and the deleter's captures own both mutex
       // and guard, so both outlive the waiting task.
       keep = std::shared_ptr<void>(held.get(), [mutex, held](void*) {});
       co_await mutex->lock();
     }},
    {"blocking job",
     [](std::shared_ptr<void>& keep) -> awaitable<void> {
       auto gate = std::make_shared<std::latch>(1);
       // Releasing keep counts the latch down, freeing the pool thread blocked in the job once the
       // test ends.
       keep = std::shared_ptr<void>(gate.get(), [gate](void*) { gate->count_down(); });
       // Named: g++ 12 destroys a capturing lambda temporary inside a
       // co_await expression twice.
       auto job = [gate] { gate->wait(); };
       co_await spawn_blocking(std::move(job));
     }},
};

// For each kind, the task must see operation_aborted at its suspension, rethrow it, run its
// destructors, and join with no value.
TEST(JoinHandle, AbortStopsTheTaskInWhateverItAwaits) {
  for (const auto& c : kAwaited) {
    SCOPED_TRACE(c.name);
    Runtime rt(4);
    std::atomic<bool> suspended{false};
    std::atomic<bool> unwound{false};
    error_code seen;
    std::shared_ptr<void> keep;
    // A named lambda: it must outlive the coroutine that uses its captures.
    auto body = [&]() -> awaitable<int> {
      struct OnExit {
        std::atomic<bool>& flag;
        ~OnExit() { flag = true; }
      } on_exit{unwound};
      try {
        auto op = c.op(keep);
        suspended = true;
        co_await std::move(op);
      } catch (const boost::system::system_error& e) {
        seen = e.code();
        throw;
      }
      co_return 1;
    };
    auto handle = spawn(rt.executor(), body());
    // suspended is set just before the co_await, hence the extra sleep below.
    ASSERT_TRUE(rt.block_on(eventually([&] { return suspended.load(); })));
    // Let the task reach its suspension point before aborting.
    rt.block_on(sleep(5ms));
    handle.abort();
    const auto joined = rt.block_on(handle.join());
    EXPECT_FALSE(joined.has_value());
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(seen, boost::asio::error::operation_aborted);
    EXPECT_TRUE(unwound);
  }
}

// The catch block waits on release, so the task cannot finish until the test allows it; abort must
// not wait for it.
TEST(JoinHandle, AbortReturnsWithoutWaitingForTheTask) {
  Runtime rt(2);
  std::latch asleep(1);
  std::latch release(1);
  auto body = [&]() -> awaitable<void> {
    try {
      asleep.count_down();
      co_await sleep(1h);
    } catch (...) {
      // Unwinding takes as long as the test wants.
      release.wait();
      throw;
    }
  };
  auto handle = spawn(rt.executor(), body());
  asleep.wait();
  rt.block_on(sleep(5ms));
  handle.abort();
  // abort() came back although the task cannot end until released.
  EXPECT_FALSE(handle.is_finished());
  release.count_down();
  // An aborted task's join gives an empty result.
  EXPECT_FALSE(rt.block_on(handle.join()));
}

// Each send is answered, doubled, by a task whose handle is already gone.
TEST(JoinHandle, DroppedOrDetachedHandleLetsTheTaskRunOn) {
  for (const bool detach : {false, true}) {
    SCOPED_TRACE(detach ? "detach()" : "dropped");
    Runtime rt(2);
    auto [to_task, task_rx] = unbounded_channel<int>();
    auto [to_test, test_rx] = unbounded_channel<int>();
    {
      auto handle = spawn(rt.executor(), [](Receiver<int> rx, Sender<int> tx) -> awaitable<void> {
        while (auto v = co_await rx.recv()) tx.send(*v * 2);
      }(std::move(task_rx), to_test));
      if (detach) handle.detach();
    }
    to_task.send(21);
    EXPECT_EQ(rt.block_on(test_rx.recv()), 42);
    to_task.send(5);
    EXPECT_EQ(rt.block_on(test_rx.recv()), 10);
  }
}

TEST(JoinHandle, JoinGivesTheValue) {
  Runtime rt(2);
  auto ok = spawn(rt.executor(), []() -> awaitable<std::string> {
    co_await sleep(1ms);
    co_return "done";
  }());
  EXPECT_EQ(rt.block_on(ok.join()), std::optional<std::string>("done"));
  EXPECT_TRUE(ok.is_finished());
  ok.abort();  // after the end: nothing to stop

  // A void task's join yields an engaged result, which converts to true.
  auto unit = spawn(rt.executor(), []() -> awaitable<void> { co_return; }());
  EXPECT_TRUE(rt.block_on(unit.join()));
}

// An exception that escapes a task, or a job on the blocking pool, nobody
// can catch: it ends the process through the panic hook chain, whatever
// became of the task's handle.
TEST(TaskDeathTest, EscapedExceptionEndsTheProcessLikeAPanic) {
  // The threadsafe style re-executes the test binary for each death case, which matters because
  // the runtime starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Mode { detached, dropped, held, joined, blocking_job };
  const std::pair<Mode, const char*> cases[] = {{Mode::detached, "detached"},
                                                {Mode::dropped, "dropped handle"},
                                                {Mode::held, "held handle"},
                                                {Mode::joined, "joined"},
                                                {Mode::blocking_job, "blocking job"}};
  for (const auto& [mode, name] : cases) {
    SCOPED_TRACE(name);
    // The hook prints a recognizable line to stderr, which the pattern matches, and the child must
    // end by SIGABRT.
    EXPECT_EXIT(
        {
          base::set_panic_hook(
              [](const base::PanicInfo& info) { std::fprintf(stderr, "hook:%s\n", info.message.c_str()); });
          Runtime rt(2);
          auto failing = []() -> awaitable<int> {
            co_await sleep(1ms);
            throw std::runtime_error("escaped from a task");
          };
          JoinHandle<int> held;
          switch (mode) {
            case Mode::detached: spawn_detached(rt.executor(), failing()); break;
            case Mode::dropped: (void)spawn(rt.executor(), failing()); break;
            // held keeps a live handle while the task fails; holding it does not catch the error.
            case Mode::held: held = spawn(rt.executor(), failing()); break;
            case Mode::joined: {
              auto handle = spawn(rt.executor(), failing());
              // Whatever join throws is swallowed here, yet the panic still comes from the task
              // itself.
              try {
                (void)rt.block_on(handle.join());
              } catch (...) {
              }
              break;
            }
            // The job throws on a pool thread, and submit_blocking's wrapper panics.
            case Mode::blocking_job: rt.submit_blocking([] { throw std::runtime_error("escaped from a task"); }); break;
          }
          // Only the panic ends this wait early; surviving it fails the test.
          rt.block_on(sleep(20s));
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "hook:uncaught exception: escaped from a task");
  }
}

// block_on hands a task's exception to its caller instead of panicking, and the runtime stays
// usable after.
TEST(Runtime, BlockOnHandsTheTaskExceptionToItsCaller) {
  Runtime rt(2);
  auto failing = []() -> awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(rt.block_on(failing()), std::runtime_error);
  EXPECT_EQ(rt.block_on([]() -> awaitable<int> { co_return 3; }()), 3);
}

// No suspension point follows started, so the abort's cancellation has nothing to interrupt. The
// task returns 7 without error, and complete keeps the value.
TEST(JoinHandle, TaskThatFinishesBeforeNoticingTheAbortKeepsItsValue) {
  Runtime rt(2);
  std::latch started(1);
  std::latch go(1);
  auto body = [&]() -> awaitable<int> {
    started.count_down();
    go.wait();  // no suspension point between here and the end
    co_return 7;
  };
  auto handle = spawn(rt.executor(), body());
  started.wait();
  handle.abort();
  go.count_down();
  EXPECT_EQ(rt.block_on(handle.join()), 7);
}

// Aborting the joiner ends only the join; the joined task keeps sleeping until it is aborted
// itself.
TEST(JoinHandle, JoinerCanBeAbortedWhileWaiting) {
  Runtime rt(2);
  auto sleeper = std::make_shared<JoinHandle<void>>(spawn(rt.executor(), sleep(1h)));
  auto joiner = spawn(rt.executor(), [](std::shared_ptr<JoinHandle<void>> h) -> awaitable<bool> {
    co_return co_await h->join();
  }(sleeper));
  rt.block_on(sleep(5ms));
  joiner.abort();
  EXPECT_FALSE(rt.block_on(joiner.join()).has_value());
  EXPECT_FALSE(sleeper->is_finished());
  sleeper->abort();
  EXPECT_FALSE(rt.block_on(sleeper->join()));
}

// Only the first task's channel keeps a sender, held by tx. Each task's OnExit counts its end, so
// unwound is 3 only if all three frames are destroyed by the time shutdown returns.
TEST(Runtime, ShutdownAbortsSuspendedTasks) {
  std::atomic<int> unwound{0};
  Sender<int> keep_open = [&] {
    auto [tx, rx] = unbounded_channel<int>();
    Runtime rt(2);
    for (int i = 0; i < 3; ++i) {
      spawn_detached(rt.executor(), [](std::atomic<int>& n, Receiver<int> r) -> awaitable<void> {
        struct OnExit {
          std::atomic<int>& n;
          ~OnExit() { ++n; }
        } on_exit{n};
        co_await r.recv();
      }(unwound, i == 0 ? std::move(rx) : unbounded_channel<int>().second));
    }
    spawn_detached(rt.executor(), sleep(1h));
    rt.block_on(sleep(5ms));
    rt.shutdown();
    return tx;
  }();
  EXPECT_EQ(unwound, 3);
  EXPECT_FALSE(keep_open.send(1));  // the receiving task is gone
}

// Runtime() with no count falls back to the processor count with a floor of one, and block_on runs
// its body on a worker.
TEST(Runtime, WorkersPerProcessorAndBlockOnFromOutside) {
  Runtime rt;
  EXPECT_EQ(rt.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_FALSE(rt.in_worker());
  const bool inside = rt.block_on([&]() -> awaitable<bool> { co_return rt.in_worker(); }());
  EXPECT_TRUE(inside);
}

// The body must be on the calling thread at each of its resumptions: after a wake from another
// thread, after a join, after spawn_blocking, inside a select branch and after a timer.
TEST(Runtime, BlockOnThisThreadRunsHereAndSpawnsOnTheWorkers) {
  Runtime rt(2);
  const auto caller = std::this_thread::get_id();
  auto [tx, rx] = unbounded_channel<int>();
  std::thread later([tx = std::move(tx)]() mutable { tx.send(5); });
  auto body = [&]() -> awaitable<std::vector<bool>> {
    std::vector<bool> seen;
    seen.push_back(std::this_thread::get_id() == caller && !rt.in_worker());
    // Woken from a foreign thread, it resumes here.
    const auto value = co_await rx.recv();
    seen.push_back(value == 5 && std::this_thread::get_id() == caller);
    // Named: the spawned coroutine reads its captures through the lambda.
    auto on_worker = [&]() -> awaitable<bool> { co_return rt.in_worker(); };
    // The current executor belongs to the caller's thread, yet the spawned task runs on a worker,
    // as its result checks.
    auto spawned = spawn(co_await current_executor(), on_worker());
    seen.push_back((co_await spawned.join()).value_or(false));
    // The job runs on a pool thread: neither a worker nor the caller.
    auto job = [&] { return !rt.in_worker() && std::this_thread::get_id() != caller; };
    seen.push_back(co_await spawn_blocking(job));
    // Select branches stay with the caller's thread.
    auto branch = [&]() -> awaitable<bool> { co_return std::this_thread::get_id() == caller; };
    auto raced = co_await select(branch(), sleep(1h));
    seen.push_back(raced.index() == 0 && std::get<0>(raced));
    co_await sleep(1ms);
    seen.push_back(std::this_thread::get_id() == caller);
    co_return seen;
  };
  EXPECT_EQ(rt.block_on_this_thread(body()), std::vector<bool>(6, true));
  later.join();
  // An exception from the body reaches the caller of block_on_this_thread.
  EXPECT_THROW(rt.block_on_this_thread([]() -> awaitable<void> {
    co_await sleep(1ms);
    throw std::runtime_error("to the caller");
  }()),
               std::runtime_error);
}

// The job sees in_worker false, and the coroutine resumes on a worker afterwards.
TEST(SpawnBlocking, RunsOffTheWorkersAndResumesOnThem) {
  Runtime rt(2);
  auto [on_worker_before, job_on_worker, on_worker_after, value] =
      rt.block_on([&]() -> awaitable<std::tuple<bool, bool, bool, int>> {
        const bool before = rt.in_worker();
        bool job_worker = true;
        const int v = co_await spawn_blocking([&] {
          job_worker = rt.in_worker();
          return 41 + 1;
        });
        co_return std::tuple{before, job_worker, rt.in_worker(), v};
      }());
  EXPECT_TRUE(on_worker_before);
  EXPECT_FALSE(job_on_worker);
  EXPECT_TRUE(on_worker_after);
  EXPECT_EQ(value, 42);
}

TEST(SpawnBlocking, StartsThreadsOnDemandAndPropagatesErrors) {
  Runtime rt(2);
  // Every job of a round waits for all the others: a round only ends if
  // each job got a thread. The second round starts while the first round's
  // threads are idle and needs more than those.
  for (const int jobs : {24, 32}) {
    SCOPED_TRACE(jobs);
    // In the second round, submit starts new threads only once queued jobs outnumber the idle
    // ones.
    std::latch all_running(jobs);
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < jobs; ++i) {
      handles.push_back(spawn(rt.executor(), [](std::latch& l, int n) -> awaitable<int> {
        auto job = [&l, n] {
          l.arrive_and_wait();
          return n;
        };
        co_return co_await spawn_blocking(job);
      }(all_running, i)));
    }
    for (int i = 0; i < jobs; ++i) EXPECT_EQ(rt.block_on(handles[static_cast<std::size_t>(i)].join()), i);
  }

  // spawn_blocking rethrows the job's exception to the awaiting coroutine rather than panicking
  // the way submit_blocking does.
  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::invalid_argument("bad"); })), std::invalid_argument);

  std::latch ran(1);
  // submit_blocking returns true while the pool is running.
  EXPECT_TRUE(rt.submit_blocking([&] { ran.count_down(); }));
  ran.wait();
}

}  // namespace
}  // namespace runtime
