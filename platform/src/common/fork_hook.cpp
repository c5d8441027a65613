/*
 * Registers a hook that runs in each child right after fork.
 */
#include "platform/fork_hook.hpp"

#include <pthread.h>

namespace platform {

bool run_in_child_after_fork(void (*hook)()) { return ::pthread_atfork(nullptr, nullptr, hook) == 0; }

}  // namespace platform
