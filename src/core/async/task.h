// Task<T>: a lazily started coroutine that produces a T.
//
// A Task does nothing until it is awaited (or handed to `block_on`, `spawn`,
// `join_all` or `timeout`). It owns its coroutine frame: destroying a Task
// whose coroutine is suspended abandons that work, which destroys the frame
// and everything alive in it (lock guards release their locks, waiters
// deregister, timers are cancelled). Awaiting a Task runs it at once, on the
// awaiting task's thread and context. A Task that ends without suspending
// hands back to its awaiter by returning, not by resuming it: a loop that
// awaits one such Task after another keeps the same stack depth even where
// the compiler makes no tail calls (-O1, the sanitizer builds). One that
// suspends resumes its awaiter when it ends, by symmetric transfer.
//
// Frames come from the frame pool (frame_pool.h).
//
// An exception that escapes the coroutine is kept and rethrown to the awaiter.
// Thread safety: a Task is a single-owner value; it is moved, never shared.
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "core/async/frame_pool.h"

namespace kel::async {

namespace detail {

// Called when a coroutine reaches its end instead of resuming an awaiter;
// returns the coroutine to transfer to (noop when none).
struct DoneHook {
  virtual std::coroutine_handle<> on_done() = 0;

 protected:
  ~DoneHook() = default;
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  DoneHook* hook = nullptr;
  std::exception_ptr error;
  // Set by whichever comes second of the awaiter's return from starting this
  // coroutine and this coroutine's end: the end then resumes the awaiter only
  // if the awaiter had already returned (so it is really suspended).
  std::atomic<bool> handed_over{false};

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      PromiseBase& p = self.promise();
      if (p.hook != nullptr) return p.hook->on_done();
      if (!p.continuation) return std::noop_coroutine();
      if (!p.handed_over.exchange(true, std::memory_order_acq_rel)) return std::noop_coroutine();
      return p.continuation;
    }
    void await_resume() noexcept {}
  };

  static void* operator new(std::size_t size) { return allocate_frame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { free_frame(frame, size); }

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
  void rethrow_if_failed() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <class T = void>
class Task;

namespace detail {

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    rethrow_if_failed();
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() noexcept {}
  void take() { rethrow_if_failed(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;
  using value_type = T;

  Task() = default;
  explicit Task(Handle h) : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // Abandons the work (destroys the frame). Must run on the task's context.
  void reset() {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  bool await_ready() const noexcept { return false; }
  // Runs the coroutine until it suspends or ends; false (the awaiter goes on
  // at once) when it has ended. Nothing of this Task is touched after the
  // exchange: the coroutine may end, and resume the awaiter, on another
  // thread meanwhile.
  bool await_suspend(std::coroutine_handle<> awaiter) noexcept {
    auto& promise = handle_.promise();
    promise.continuation = awaiter;
    handle_.resume();
    return !promise.handed_over.exchange(true, std::memory_order_acq_rel);
  }
  T await_resume() { return handle_.promise().take(); }

  // For the drivers (join, time-out, roots): start or continue the coroutine
  // with a hook that is told when it ends.
  void set_done_hook(detail::DoneHook* hook) { handle_.promise().hook = hook; }
  void resume() { handle_.resume(); }
  T take_result() { return handle_.promise().take(); }

 private:
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace kel::async
