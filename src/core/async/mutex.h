// Mutex: an asynchronous mutual-exclusion lock for tasks.
//
// `co_await m.lock()` yields a Guard that holds the lock until destroyed. An
// uncontended lock is taken without suspending; waiters are served in
// arrival order; a waiting task yields instead of blocking its thread, so the
// lock may be held across waits. Abandoning work that holds or awaits the
// lock releases it or leaves the queue (see Semaphore).
// Thread safety: usable from any thread and any task; must outlive guards.
#pragma once

#include "core/async/semaphore.h"

namespace kel::async {

class Mutex {
 public:
  using Guard = Semaphore::Permit;

  Mutex() : sem_(1) {}

  Semaphore::Acquire lock() { return sem_.acquire(1); }
  // The lock when it is free now; an empty guard otherwise.
  Guard try_lock() { return sem_.try_acquire(1); }

 private:
  Semaphore sem_;
};

}  // namespace kel::async
