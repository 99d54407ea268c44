// Task<T>: a lazily started coroutine that produces a T.
//
// A Task does nothing until it is awaited (or handed to `block_on`, `spawn`,
// `join_all` or `timeout`). It owns its coroutine frame: destroying a Task
// whose coroutine is suspended abandons that work, which destroys the frame
// and everything alive in it (lock guards release their locks, waiters
// deregister, timers are cancelled). Awaiting a Task runs it on the awaiting
// task's context, by symmetric transfer, so deep chains of awaits use no
// stack.
//
// Frames come from the frame pool (frame_pool.h).
//
// An exception that escapes the coroutine is kept and rethrown to the awaiter.
// Thread safety: a Task is a single-owner value; it is moved, never shared.
#pragma once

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

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
      PromiseBase& p = self.promise();
      if (p.hook != nullptr) return p.hook->on_done();
      if (p.continuation) return p.continuation;
      return std::noop_coroutine();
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
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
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
