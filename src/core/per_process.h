// Process-wide objects that survive fork(), and descriptors that do not.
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
// `ProcessLocalFd` is a descriptor that only the process that opened it holds,
// for descriptors whose life decides something other processes see (an
// `flock` lock lasts as long as any descriptor of its open file description).
// The fork handler closes a child's copies of all of them before the child
// runs any code of its own, so the opener's close is always the last one,
// whatever its children do and however long they live. An open or a close
// and its record are one step that no fork comes between. Open the file
// close-on-exec as well: a program started with posix_spawn or exec runs no
// fork handler.
//
// Thread safety: `get` may be called from any thread; one builder runs at a
// time per process, and the others wait for it. A ProcessLocalFd is a
// single-owner value; its operations may run on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kel::core {

std::uint64_t fork_generation();

class ProcessLocalFd {
 public:
  ProcessLocalFd() = default;
  // The descriptor `open_fd` answers, recorded as this process's own before any fork can come;
  // an invalid one when `open_fd` answers -1 (errno as it left it).
  static ProcessLocalFd open(const std::function<int()>& open_fd);
  ProcessLocalFd(ProcessLocalFd&& other) noexcept;
  ProcessLocalFd& operator=(ProcessLocalFd&& other) noexcept;
  ProcessLocalFd(const ProcessLocalFd&) = delete;
  ProcessLocalFd& operator=(const ProcessLocalFd&) = delete;
  ~ProcessLocalFd() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes the descriptor in the process that opened it; in a forked child, whose copy the fork
  // handler closed already (and whose number may name another file by now), closes nothing.
  void reset() { static_cast<void>(close()); }
  // The same, answering the error number of the close (0 when it closed cleanly or closed
  // nothing), for writers whose last data may fail only there.
  int close();

 private:
  ProcessLocalFd(int fd, std::uint64_t generation) : fd_(fd), generation_(generation) {}
  int fd_ = -1;
  std::uint64_t generation_ = 0;
};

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
