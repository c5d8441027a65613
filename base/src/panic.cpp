/*
 * Keeps one panic hook behind a mutex, runs it on panic, then aborts. A terminate handler set
 * during static initialisation routes uncaught exceptions and bare std::terminate into the same
 * path. A second panic on the same thread skips the hook.
 */
#include "base/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace base {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook hook = default_panic_hook;
  return hook;
}

thread_local bool t_panicking = false;

[[noreturn]] void on_terminate() {
  // An active exception is reported with its text; otherwise the generic message is used.
  if (auto current = std::current_exception()) panic_uncaught(current);
  panic("terminate called");
}

const bool terminate_installed = [] {
  std::set_terminate(on_terminate);
  return true;
}();

}  // namespace

std::string PanicInfo::location_text() const {
  return fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
}

std::string PanicInfo::description() const { return fmt::format("panicked at {}:\n{}", location_text(), message); }

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  hook_slot() = default_panic_hook;
  return previous;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void default_panic_hook(const PanicInfo& info) {
  // Example output: "thread 1234 panicked at a.cpp:10:5:\nboom" followed by a newline. It is
  // flushed at once because the process aborts next.
  std::string text = fmt::format("thread {} {}\n", gettid(), info.description());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void panic(std::string message, std::source_location location) {
  (void)terminate_installed;
  if (t_panicking) {
    // A panic inside the hook: give up at once.
    static const char text[] = "thread panicked while processing panic, aborting\n";
    // Calls write(2) directly, so nothing is formatted or allocated in this state.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text, sizeof text - 1);
    fail_fast();
  }
  t_panicking = true;
  PanicInfo info{std::move(message), location};
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    // The hook is copied here and run outside the lock, so a hook may itself call set_panic_hook
    // or take_panic_hook without deadlock.
    hook = hook_slot();
  }
  if (hook) hook(info);
  fail_fast();
}

void panic_uncaught(const std::exception_ptr& error, std::source_location location) {
  std::string message = "uncaught exception of unknown type";
  try {
    // Rethrown only to learn the type; anything not derived from std::exception keeps the
    // unknown-type message.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = fmt::format("uncaught exception: {}", e.what());
  } catch (...) {
  }
  panic(std::move(message), location);
}

std::string capture_backtrace() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  for (int i = 0; i < count; ++i) {
    // When backtrace_symbols fails, each frame prints as ?; the index is right-aligned in four
    // columns.
    out += fmt::format("{:4}: {}\n", i, symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);
  if (!out.empty()) out.pop_back();
  return out;
}

void fail_fast() {
  // Restores the default action, so a SIGABRT handler installed elsewhere cannot keep the process
  // alive.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace base
