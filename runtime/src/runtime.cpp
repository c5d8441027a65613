/*
 * Owns an io_context run by a fixed set of worker threads, plus small helpers used by the task
 * code. The constructor starts one thread per worker, defaulting to the processor count with a
 * floor of one. Each thread records its runtime in a thread-local, so in_worker can tell this
 * runtime's threads apart. shutdown aborts registered tasks and waits up to a grace period for
 * them, then stops the blocking pool, releases the work guard, stops the context and joins the
 * workers.
 */
#include "runtime/runtime.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"

#include <boost/asio/execution_context.hpp>

#include <random>

namespace runtime {

namespace {

thread_local const Runtime* current_worker_of = nullptr;

}  // namespace

namespace detail {

// Returns the top bit of the scrambled product. A zero seed is replaced, because xorshift never
// leaves a zero state.
bool coin_flip() {
  // xorshift64*, seeded once per thread.
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    std::uint64_t seed = (std::uint64_t{rd()} << 32) ^ rd();
    return seed == 0 ? 0x9E3779B97F4A7C15ull : seed;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return ((state * 0x2545F4914F6CDD1Dull) >> 63) != 0;
}

// Reuses a strand the executor already is, so branches stay serialized with their caller;
// otherwise it makes a fresh strand.
Strand branch_strand(const Executor& ex) {
  if (const auto* s = ex.target<Strand>()) return *s;
  return boost::asio::make_strand(ex);
}

}  // namespace detail

Runtime::Runtime(std::size_t workers)
    : context_(static_cast<int>(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency()))),
      work_(boost::asio::make_work_guard(context_)),
      worker_count_(workers != 0 ? workers : std::max(1u, std::thread::hardware_concurrency())) {
  workers_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this] {
      current_worker_of = this;
      context_.run();
      current_worker_of = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return context_.get_executor(); }

bool Runtime::in_worker() const { return current_worker_of == this; }

bool Runtime::submit_blocking(std::move_only_function<void()> job) {
  return runtime::submit_blocking(executor(), std::move(job));
}

void Runtime::check_block_on() const {
  if (in_worker()) base::panic("block_on called on one of the runtime's own worker threads");
  if (stopped_.load()) base::panic("block_on called after the runtime was shut down");
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  // exchange lets only the first call do the work, whether that call comes from the destructor or
  // is made directly.
  if (stopped_.exchange(true)) return;
  auto& registry = boost::asio::use_service<detail::TaskRegistry>(context_);
  registry.abort_all();
  if (!registry.wait_empty(std::chrono::steady_clock::now() + grace)) {
    base::log::warn("runtime", "{} tasks did not stop within {} ms of shutdown", registry.size(), grace.count());
  }
  detail::blocking_pool(executor()).stop();
  work_.reset();
  context_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

}  // namespace runtime
