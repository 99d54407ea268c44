// Semaphore: a fair (first come, first served) asynchronous counting
// semaphore, and the base of the async Mutex and RwLock.
//
// Guarantees:
// - An acquire that finds no queue ahead of it and enough permits takes them
//   without suspending.
// - Waiters are served strictly in arrival order: a waiter at the head that
//   needs more permits than are free holds back every later waiter.
// - A waiter that is abandoned while queued leaves the queue; one abandoned
//   after its permits were granted but before it resumed gives them back. A
//   Permit returns its permits when destroyed, so abandoning work that holds
//   one releases it.
// - After `close`, queued and later acquires complete with an empty Permit.
// Cost: while nobody queues, an acquire and a release are one atomic
// compare-and-swap each; the mutex is taken only once a waiter queues (or the
// semaphore is closed), and from then on until the queue is empty again.
// Thread safety: all members may be called from any thread. The semaphore
// must outlive its waiters and permits.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/async/context.h"

namespace kel::async {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Holds `count` permits of one semaphore until destroyed; empty when the
  // acquire found the semaphore closed.
  class [[nodiscard]] Permit {
   public:
    Permit() = default;
    Permit(Semaphore* sem, std::uint32_t count) : sem_(sem), count_(count) {}
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    explicit operator bool() const { return sem_ != nullptr; }
    // Gives the permits back now.
    void release();
    // Keeps the permits taken without giving them back (a channel hands them
    // to the receiver, which returns them when it takes the item).
    void forget() { sem_ = nullptr; }

   private:
    Semaphore* sem_ = nullptr;
    std::uint32_t count_ = 0;
  };

  class [[nodiscard]] Acquire {
   public:
    Acquire(Semaphore& sem, std::uint32_t count) : sem_(sem), count_(count) {}
    Acquire(const Acquire&) = delete;
    Acquire& operator=(const Acquire&) = delete;
    ~Acquire();

    bool await_ready();
    bool await_suspend(std::coroutine_handle<> handle);
    Permit await_resume();

   private:
    friend class Semaphore;
    Semaphore& sem_;
    std::uint32_t count_;
    std::shared_ptr<detail::WakeNode> node_;
    std::list<Acquire*>::iterator position_;
    bool queued_ = false;  // in the queue; guarded by the semaphore's mutex
    bool granted_ = false;
    bool closed_ = false;
    bool consumed_ = false;
  };

  Acquire acquire(std::uint32_t count = 1) { return Acquire(*this, count); }
  // Takes the permits only when that needs no wait; empty otherwise.
  Permit try_acquire(std::uint32_t count = 1);
  void release(std::size_t count);
  void close();

 private:
  // The free permits, and the flag that sends everyone through the mutex. The
  // flag is set exactly while the queue holds a waiter or the semaphore is
  // closed; it changes only under mutex_. While it is set, only holders of
  // mutex_ change the word.
  static constexpr std::uint64_t kQueued = std::uint64_t{1} << 63;
  static std::uint64_t free_of(std::uint64_t word) { return word & ~kQueued; }

  // Without the mutex: take or give permits while the flag is clear.
  bool take_fast(std::uint32_t count);
  bool give_fast(std::size_t count);
  // Queues the waiter (raising the flag) and returns true; returns false when
  // it takes its permits at once instead, because a release slipped in before
  // the flag went up. Caller holds mutex_.
  bool queue_or_take(Acquire& waiter);
  // Grants queued waiters while the head's need is met, lowers the flag when
  // the queue is left empty, and returns the nodes to wake. Caller holds mutex_.
  std::list<std::shared_ptr<detail::WakeNode>> grant_waiters();

  std::atomic<std::uint64_t> word_;
  std::mutex mutex_;
  bool closed_ = false;
  std::list<Acquire*> queue_;
};

}  // namespace kel::async
