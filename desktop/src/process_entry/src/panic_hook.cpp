/*
 * Turns a panic into one error record under PANIC_LOG_TARGET, then hands it to the hook that was
 * in place before.
 */
#include "process_entry/panic_hook.hpp"

#include <string>

#include "base/log.hpp"

namespace process_entry {

void log_panic_and_chain(const base::PanicInfo& info, const base::PanicHook& previous) {
  // Captured always, whatever the environment says.
  std::string backtrace = base::capture_backtrace();
  // The logger check is made at panic time; without a logger, or at level Off, only the chained
  // hook reports.
  if (base::log::logger_installed() && base::log::max_level() != base::log::LevelFilter::Off)
    base::log::error(PANIC_LOG_TARGET, "Panic: {}\n{}", info.description(), backtrace);
  if (previous) previous(info);
}

void install_panic_hook() {
  // The taken hook moves into the new lambda, which owns it.
  base::PanicHook previous = base::take_panic_hook();
  base::set_panic_hook(
      [previous = std::move(previous)](const base::PanicInfo& info) { log_panic_and_chain(info, previous); });
}

}  // namespace process_entry
