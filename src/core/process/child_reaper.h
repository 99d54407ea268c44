// Background reaping of children whose handles have gone.
//
// `reap_in_background` takes over a child's pid and pidfd: one process-wide
// thread, started on first use, waits on the pidfds of all adopted children
// and collects each exit status as soon as the child ends, so no zombie is
// left behind however long a detached child runs.
// Thread safety: may be called from any thread.
#pragma once

#include <sys/types.h>

namespace kel::process::detail {

// Takes ownership of `pidfd`. When the reaper thread cannot be started, the
// child is waited for on the calling thread instead.
void reap_in_background(pid_t pid, int pidfd);

}  // namespace kel::process::detail
