#pragma once
// The panic report every role of the executable shares.

#include "base/panic.hpp"

namespace process_entry {

inline constexpr const char* PANIC_LOG_TARGET = "quarro_lan_client";

// Wraps the hook in place (the default one when none was set) with
// log_panic_and_chain. Each call adds one more link; the chain runs newest first.
void install_panic_hook();

// Logs "Panic: {}\n{}" (description and backtrace) at error level when a
// logger is installed, then runs `previous`.
void log_panic_and_chain(const base::PanicInfo& info, const base::PanicHook& previous);

}  // namespace process_entry
