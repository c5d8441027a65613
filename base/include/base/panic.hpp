#pragma once
// Panics never unwind: a panic runs the installed hook chain and then ends
// the process at once. An uncaught exception and std::terminate end the same
// way.

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <source_location>
#include <string>

namespace base {

struct PanicInfo {
  std::string message;
  std::source_location location;

  // "file:line:column"
  std::string location_text() const;
  // "panicked at file:line:column:\nmessage"
  std::string description() const;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The currently installed hook (the default hook when none was set); the
// slot is left holding the default hook, so a caller can chain to it.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// The default hook: writes the description to standard error.
void default_panic_hook(const PanicInfo& info);

[[noreturn]] void panic(std::string message, std::source_location location = std::source_location::current());

// Panics with "uncaught exception: " and the exception's text: for an
// exception that nobody can catch any more.
[[noreturn]] void panic_uncaught(const std::exception_ptr& error,
                                 std::source_location location = std::source_location::current());

template <typename... Args>
struct PanicFormat {
  fmt::format_string<Args...> format;
  std::source_location location;
  template <typename S>
  consteval PanicFormat(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
};

template <typename... Args>
[[noreturn]] void panicf(PanicFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  panic(fmt::format(f.format, std::forward<Args>(args)...), f.location);
}

// The text of the calling thread's stack, one frame per line.
std::string capture_backtrace();

// Ends the process at once, without running destructors or exit handlers;
// on this host an abnormal end by SIGABRT.
[[noreturn]] void fail_fast();

}  // namespace base
