// Process-wide objects that survive fork().
//
// A child made by fork() has one thread, the one that forked: the threads of
// the process-wide objects (the task runtime's workers, the blocking pool, the
// HTTP event loop's handles, the child reaper) are not there, and the locks
// they held stay held for good. Such an object is therefore built per
// process: `PerProcess<T>` builds it on first use and, in a forked child,
// builds a fresh one on first use there. The copy the child inherited is
// abandoned: never destroyed and never touched again (destroying it would
// join threads that do not exist, or close what the parent still uses).
//
// `fork_generation()` is the number of forks that led from this program's
// start to the running process: 0 in the process that was started, bumped in
// every child (by a pthread_atfork handler), so a value saved in memory that a
// child inherited differs from the child's own.
//
// Thread safety: `get` may be called from any thread; one builder runs at a
// time per process, and the others wait for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kel::core {

std::uint64_t fork_generation();

template <class T>
class PerProcess {
 public:
  constexpr PerProcess() = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's object, built by `make()` (a new T, or null when it cannot be built, which
  // leaves the next call to try again) when there is none yet. An exception of `make` passes
  // through and leaves none either.
  template <class Make>
  T* get(Make&& make) {
    Built* built = current();
    if (T* object = built->object.load(std::memory_order_acquire)) return object;
    std::lock_guard lock(built->mutex);
    T* object = built->object.load(std::memory_order_relaxed);
    if (object == nullptr) {
      object = make();
      built->object.store(object, std::memory_order_release);
    }
    return object;
  }

  // This process's object when it has been built, else null.
  T* existing() { return current()->object.load(std::memory_order_acquire); }

 private:
  // What one process built: its own lock, so that a child never waits on a lock its parent's
  // threads held at the fork.
  struct Built {
    explicit Built(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    std::mutex mutex;
    std::atomic<T*> object{nullptr};
  };

  Built* current() {
    const std::uint64_t generation = fork_generation();
    Built* built = built_.load(std::memory_order_acquire);
    while (built == nullptr || built->generation != generation) {
      auto* fresh = new Built(generation);  // the inherited one is left as it is
      if (built_.compare_exchange_strong(built, fresh, std::memory_order_acq_rel)) return fresh;
      delete fresh;  // another thread of this process made one first: `built` is now that one
    }
    return built;
  }

  std::atomic<Built*> built_{nullptr};
};

}  // namespace kel::core
