/*
 * Hands out permits from one atomic word that carries the free count together with the kQueued
 * flag. While the flag is clear, permits are taken and returned by compare-and-swap without the
 * mutex; once it is set, both fast paths refuse and callers go through the mutex and the queue. A
 * waiter that cannot be served is queued by await_suspend, and a later release, close or departing
 * waiter takes it off and wakes its node after unlocking. Closing leaves the flag set for good, so
 * later requests fail.
 */
#include "core/async/semaphore.h"

#include <utility>

namespace kel::async {

namespace {
void wake_all(std::list<std::shared_ptr<detail::WakeNode>>& nodes) {
  for (auto& node : nodes) detail::wake(node);
}
}  // namespace

Semaphore::Semaphore(std::size_t permits) : word_(permits) {}

Semaphore::Permit::Permit(Permit&& other) noexcept
    : sem_(std::exchange(other.sem_, nullptr)), count_(other.count_) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::exchange(other.sem_, nullptr);
    count_ = other.count_;
  }
  return *this;
}

void Semaphore::Permit::release() {
  // Clearing sem_ first makes a second call do nothing, so the permits go back once.
  if (sem_ != nullptr) std::exchange(sem_, nullptr)->release(count_);
}

bool Semaphore::take_fast(std::uint32_t count) {
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  while ((word & kQueued) == 0 && word >= count) {
    if (word_.compare_exchange_weak(word, word - count, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool Semaphore::give_fast(std::size_t count) {
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  while ((word & kQueued) == 0) {
    if (word_.compare_exchange_weak(word, word + count, std::memory_order_release,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Needs the mutex held. With others already queued, the waiter joins the back even if enough
// permits are free, which keeps arrival order.
bool Semaphore::queue_or_take(Acquire& waiter) {
  if (queue_.empty()) {
    // From here on only holders of the mutex change the word.
    const std::uint64_t word = word_.fetch_or(kQueued, std::memory_order_acq_rel);
    // Setting the flag before this check stops a concurrent release from slipping past unseen and
    // leaving the waiter asleep. If 3 are wanted and a release raised 2 to 3 just before the flag,
    // the waiter takes them here and the store of 0 clears the flag again.
    if (free_of(word) >= waiter.count_) {
      word_.store(free_of(word) - waiter.count_, std::memory_order_release);
      return false;
    }
  }
  waiter.position_ = queue_.insert(queue_.end(), &waiter);
  waiter.queued_ = true;
  return true;
}

std::list<std::shared_ptr<detail::WakeNode>> Semaphore::grant_waiters() {
  std::list<std::shared_ptr<detail::WakeNode>> woken;
  while (!queue_.empty()) {
    Acquire* head = queue_.front();
    const std::uint64_t word = word_.load(std::memory_order_acquire);
    // Stops at the first waiter that does not fit: with 3 free and requests of 2, 2 and 1, only
    // the first is granted, though the last would fit.
    if (free_of(word) < head->count_) break;
    word_.store(word - head->count_, std::memory_order_release);
    queue_.pop_front();
    head->queued_ = false;
    head->granted_ = true;
    woken.push_back(head->node_);
  }
  if (queue_.empty() && !closed_) word_.fetch_and(~kQueued, std::memory_order_acq_rel);
  return woken;
}

Semaphore::Permit Semaphore::try_acquire(std::uint32_t count) {
  if (!take_fast(count)) return {};
  return Permit(this, count);
}

void Semaphore::release(std::size_t count) {
  if (give_fast(count)) return;
  std::list<std::shared_ptr<detail::WakeNode>> woken;
  {
    std::lock_guard lock(mutex_);
    // The queue may have emptied since the fast path refused, so others may be changing the word
    // without the mutex; the addition must be atomic.
    word_.fetch_add(count, std::memory_order_acq_rel);
    woken = grant_waiters();
  }
  wake_all(woken);
}

void Semaphore::close() {
  std::list<std::shared_ptr<detail::WakeNode>> woken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    word_.fetch_or(kQueued, std::memory_order_acq_rel);
    for (Acquire* waiter : queue_) {
      waiter->queued_ = false;
      waiter->closed_ = true;
      woken.push_back(waiter->node_);
    }
    queue_.clear();
  }
  wake_all(woken);
}

bool Semaphore::Acquire::await_ready() {
  granted_ = sem_.take_fast(count_);
  return granted_;
}

bool Semaphore::Acquire::await_suspend(std::coroutine_handle<> handle) {
  std::lock_guard lock(sem_.mutex_);
  if (sem_.closed_) {
    closed_ = true;
    return false;
  }
  if ((sem_.queue_.empty() && sem_.take_fast(count_)) || !sem_.queue_or_take(*this)) {
    granted_ = true;
    return false;
  }
  // Granting needs the mutex, held until this returns, so the node is in
  // place before anyone can wake it.
  node_ = detail::resume_node(handle);
  return true;
}

// A queued waiter was granted or closed under the mutex before it was woken,
// and the wake-up orders those writes before this read.
Semaphore::Permit Semaphore::Acquire::await_resume() {
  consumed_ = true;
  if (!granted_) return {};
  return Permit(&sem_, count_);
}

Semaphore::Acquire::~Acquire() {
  if (!node_) {
    // Never queued: no other thread has seen this waiter.
    if (granted_ && !consumed_) sem_.release(count_);
    return;
  }
  std::list<std::shared_ptr<detail::WakeNode>> woken;
  bool give_back = false;
  {
    std::lock_guard lock(sem_.mutex_);
    if (queued_) {
      sem_.queue_.erase(position_);
      queued_ = false;
      // Leaving the head may let the next waiters through.
      woken = sem_.grant_waiters();
    } else if (granted_ && !consumed_) {
      // The grant arrived but the task was abandoned before resuming. The permits are returned
      // after unlocking, because release may take this mutex.
      give_back = true;
    }
  }
  node_->cancelled = true;
  wake_all(woken);
  if (give_back) sem_.release(count_);
}

}  // namespace kel::async
