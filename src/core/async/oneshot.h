// OneShot<T>: a value delivered once from any thread to one awaiting task.
//
// `set` may be called from any thread, once; `wait` is awaited by a single
// consumer and yields the value (without suspending when it is already
// there). A consumer abandoned while waiting deregisters itself.
#pragma once

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/async/context.h"

namespace kel::async::detail {

template <class T>
class OneShot {
 public:
  void set(T value) {
    std::shared_ptr<WakeNode> waiter;
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
      waiter = std::move(waiter_);
    }
    if (waiter) wake(waiter);
  }

  class Wait {
   public:
    explicit Wait(OneShot& shot) : shot_(shot) {}
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    ~Wait() {
      if (!node_) return;
      {
        std::lock_guard lock(shot_.mutex_);
        if (shot_.waiter_ == node_) shot_.waiter_.reset();
      }
      node_->cancelled = true;
    }
    bool await_ready() {
      std::lock_guard lock(shot_.mutex_);
      return shot_.value_.has_value();
    }
    bool await_suspend(std::coroutine_handle<> handle) {
      std::lock_guard lock(shot_.mutex_);
      if (shot_.value_) return false;
      node_ = resume_node(handle);
      shot_.waiter_ = node_;
      return true;
    }
    T await_resume() {
      std::lock_guard lock(shot_.mutex_);
      return std::move(*shot_.value_);
    }

   private:
    OneShot& shot_;
    std::shared_ptr<WakeNode> node_;
  };

  Wait wait() { return Wait(*this); }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  std::shared_ptr<WakeNode> waiter_;
};

}  // namespace kel::async::detail
