#include "core/async/semaphore.h"

#include <utility>

namespace kel::async {

namespace {
void wake_all(std::list<std::shared_ptr<detail::WakeNode>>& nodes) {
  for (auto& node : nodes) detail::wake(node);
}
}  // namespace

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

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
  if (sem_ != nullptr) std::exchange(sem_, nullptr)->release(count_);
}

bool Semaphore::take_now(std::uint32_t count) {
  if (!queue_.empty() || permits_ < count) return false;
  permits_ -= count;
  return true;
}

std::list<std::shared_ptr<detail::WakeNode>> Semaphore::grant_waiters() {
  std::list<std::shared_ptr<detail::WakeNode>> woken;
  while (!queue_.empty() && queue_.front()->count_ <= permits_) {
    Acquire* head = queue_.front();
    queue_.pop_front();
    permits_ -= head->count_;
    head->queued_ = false;
    head->granted_ = true;
    woken.push_back(head->node_);
  }
  return woken;
}

Semaphore::Permit Semaphore::try_acquire(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  if (closed_ || !take_now(count)) return {};
  return Permit(this, count);
}

void Semaphore::release(std::size_t count) {
  std::list<std::shared_ptr<detail::WakeNode>> woken;
  {
    std::lock_guard lock(mutex_);
    permits_ += count;
    woken = grant_waiters();
  }
  wake_all(woken);
}

void Semaphore::close() {
  std::list<std::shared_ptr<detail::WakeNode>> woken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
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
  std::lock_guard lock(sem_.mutex_);
  if (sem_.closed_) {
    closed_ = true;
    return true;
  }
  granted_ = sem_.take_now(count_);
  return granted_;
}

bool Semaphore::Acquire::await_suspend(std::coroutine_handle<> handle) {
  std::lock_guard lock(sem_.mutex_);
  if (sem_.closed_) {
    closed_ = true;
    return false;
  }
  if (sem_.take_now(count_)) {
    granted_ = true;
    return false;
  }
  node_ = detail::resume_node(handle);
  position_ = sem_.queue_.insert(sem_.queue_.end(), this);
  queued_ = true;
  return true;
}

Semaphore::Permit Semaphore::Acquire::await_resume() {
  std::lock_guard lock(sem_.mutex_);
  consumed_ = true;
  if (!granted_) return {};
  return Permit(&sem_, count_);
}

Semaphore::Acquire::~Acquire() {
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
      give_back = true;
    }
  }
  if (node_) node_->cancelled = true;
  wake_all(woken);
  if (give_back) sem_.release(count_);
}

}  // namespace kel::async
