// OnceCell<T>: a value built once, on first need, by whichever task asks first.
//
// Concurrent first callers wait for one construction; later callers read the
// value without waiting. A failed or abandoned construction leaves the cell
// empty and lets the next caller try again. The value, once set, is never
// changed or moved, so the pointer handed out stays valid for the cell's life.
// Thread safety: usable from any thread and any task.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "core/async/mutex.h"
#include "core/async/task.h"
#include "core/result.h"

namespace kel::async {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or null while it is not built.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // `make` returns a Task<T>.
  template <class F>
  Task<const T*> get_or_init(F make) {
    if (const T* v = get()) co_return v;
    auto guard = co_await init_lock_.lock();
    if (const T* v = get()) co_return v;
    co_return publish(co_await make());
  }

  // `make` returns a Task<Result<T, E>>; an error is passed on and the cell
  // stays empty.
  template <class F, class E = std::string>
  Task<Result<const T*, E>> get_or_try_init(F make) {
    if (const T* v = get()) co_return v;
    auto guard = co_await init_lock_.lock();
    if (const T* v = get()) co_return v;
    Result<T, E> made = co_await make();
    if (!made) co_return Err(std::move(made).error());
    co_return publish(std::move(made).value());
  }

 private:
  const T* publish(T value) {
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return &*value_;
  }

  Mutex init_lock_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace kel::async
