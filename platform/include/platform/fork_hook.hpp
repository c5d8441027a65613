#pragma once
// State that must not be shared with a forked child.

namespace platform {

// Has `hook` run in the child after every fork of this process; false when
// the system refuses.
bool run_in_child_after_fork(void (*hook)());

}  // namespace platform
