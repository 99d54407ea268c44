// Watch<T>: one value with change notification, set by one side and watched
// by one task.
//
// `make_watch(initial)` gives a WatchSender and a WatchReceiver over one
// shared value. `sender.send(v)` replaces the value and counts as a change,
// from any thread. `co_await receiver.changed()` completes once the value has
// changed since the receiver last looked (at once when it already has, so a
// change made while nobody waits is not lost) and marks it seen;
// `receiver.value()` reads the current value. Abandoning a waiting
// `changed()` (a time-out, say) leaves nothing behind, so it can be raced
// against a timer with `timeout`.
//
// Thread safety: the sender from any thread; the receiver by one task at a
// time. The value is copied out under a short lock.
#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/async/context.h"
#include "core/async/task.h"

namespace kel::async {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::shared_ptr<WakeNode> waiter;
};

}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void send(T value) {
    std::shared_ptr<detail::WakeNode> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
      waiter = std::move(state_->waiter);
    }
    if (waiter) detail::wake(waiter);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  Task<void> changed() { co_await Changed(*this); }

 private:
  class [[nodiscard]] Changed {
   public:
    explicit Changed(WatchReceiver& receiver) : receiver_(receiver) {}
    Changed(const Changed&) = delete;
    Changed& operator=(const Changed&) = delete;
    ~Changed() {
      if (!node_) return;
      {
        std::lock_guard lock(state().mutex);
        if (state().waiter == node_) state().waiter.reset();
      }
      node_->cancelled = true;
    }
    bool await_ready() {
      std::lock_guard lock(state().mutex);
      return state().version != receiver_.seen_;
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      std::lock_guard lock(state().mutex);
      if (state().version != receiver_.seen_) return false;
      node_ = detail::resume_node(handle);
      state().waiter = node_;
      return true;
    }
    void await_resume() {
      std::lock_guard lock(state().mutex);
      receiver_.seen_ = state().version;
    }

   private:
    detail::WatchState<T>& state() { return *receiver_.state_; }
    WatchReceiver& receiver_;
    std::shared_ptr<detail::WakeNode> node_;
  };

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace kel::async
