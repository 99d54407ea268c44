// RwLock: an asynchronous read-write lock for tasks.
//
// Any number of readers or one writer. `co_await l.read()` and
// `co_await l.write()` yield guards that hold the lock until destroyed. The
// lock is fair: requests are served in arrival order, so a waiting writer
// holds back readers that come after it and cannot be starved. An uncontended
// request is granted without suspending. Abandoning work releases what it
// held (see Semaphore).
// Thread safety: usable from any thread and any task; must outlive guards.
#pragma once

#include <cstdint>

#include "core/async/semaphore.h"

namespace kel::async {

class RwLock {
 public:
  using Guard = Semaphore::Permit;
  // A writer takes every permit; each reader takes one.
  static constexpr std::uint32_t kMaxReaders = std::uint32_t{1} << 29;

  RwLock() : sem_(kMaxReaders) {}

  Semaphore::Acquire read() { return sem_.acquire(1); }
  Semaphore::Acquire write() { return sem_.acquire(kMaxReaders); }

 private:
  Semaphore sem_;
};

}  // namespace kel::async
