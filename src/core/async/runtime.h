// The process-wide task runtime: blocking entry, spawned tasks, blocking pool.
//
// The runtime (a worker thread per processor the process may run on, at
// least 4; timers; a blocking pool of at most 512 threads) is built by the
// first call that needs it and lives until the process ends; nothing starts
// before that. A child made by fork() builds a runtime of its own on first use
// (core/per_process.h): the parent's threads are not in it. The descriptors it
// keeps (those of its event reactor) are all opened when it is built.
//
// - `block_on(task)` runs a task to completion on the calling thread, which
//   parks between wake-ups; tasks it spawns run on the worker threads. A
//   thread that is already driving the runtime (a worker, or inside
//   `block_on` but outside a `ReentryScope`) may not enter it again: the
//   call fails with an error instead of deadlocking. It also fails when the
//   runtime cannot be built. An exception escaping the task is rethrown.
// - `spawn(task)` runs a task on the worker threads; awaiting the JoinHandle
//   yields its result, or an error when the task threw or the runtime could
//   not be built. Dropping the handle detaches the task.
// - `spawn_blocking(fn)` runs a blocking function on the blocking pool and
//   resumes the awaiting task with its result (an exception is rethrown
//   there). Abandoning the awaiting task does not stop the function, which
//   must therefore own what it uses.
// - `may_block_here()` tells whether the running task may run blocking work
//   on this thread: yes on a thread that drives it through `block_on`, where
//   the work runs inside a `ReentryScope` (so that it may use `block_on`
//   itself: a callback calling a blocking method); never on a worker, whose
//   blocking work goes to `spawn_blocking`.
//   A thread of the blocking pool may use `block_on` too (it parks there).
//
// Thread safety: all entry points may be called from any thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/async/oneshot.h"
#include "core/async/runtime_internal.h"
#include "core/async/task.h"
#include "core/result.h"

namespace kel::async {

namespace detail {

struct FlagHook final : DoneHook {
  bool done = false;
  std::coroutine_handle<> on_done() override {
    done = true;
    return std::noop_coroutine();
  }
};

template <class T>
Result<T> take_outcome(Task<T>& task) {
  try {
    if constexpr (std::is_void_v<T>) {
      task.take_result();
      return {};
    } else {
      return task.take_result();
    }
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  } catch (...) {
    return Err(std::string("task failed with an unknown exception"));
  }
}

// A spawned task's root: the task, and the slot its result is delivered to,
// in one allocation; the JoinHandle holds the slot through the root. The
// root keeps itself alive from its launch until a job queued on the task's
// context once the coroutine has fully suspended, which releases the frame
// and ends the context.
template <class T>
class SpawnedRoot final : public DoneHook {
 public:
  explicit SpawnedRoot(Task<T> task) : task_(std::move(task)) {}

  // Starts `task` on the worker threads; returns the slot of its result.
  static std::shared_ptr<OneShot<Result<T>>> launch(Task<T> task) {
    auto root = std::make_shared<SpawnedRoot>(std::move(task));
    root->self_ = root;
    // A plain pointer keeps the job small enough to be stored without an allocation.
    start_on_workers([started = root.get()] { started->start(); });
    return std::shared_ptr<OneShot<Result<T>>>(root, &root->out_);
  }

  std::coroutine_handle<> on_done() override {
    out_.set(take_outcome(task_));
    current_context()->schedule([ended = this] { ended->release(); });
    return std::noop_coroutine();
  }

 private:
  void start() {
    task_.set_done_hook(this);
    task_.resume();
  }
  void release() {
    std::shared_ptr<SpawnedRoot> last = std::move(self_);  // this root may end with the call
    std::shared_ptr<TaskContext> ctx = current_context();
    task_.reset();
    ctx->close();
  }

  Task<T> task_;
  OneShot<Result<T>> out_;
  std::shared_ptr<SpawnedRoot> self_;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

template <class T>
Result<T> block_on(Task<T> task) {
  if (detail::thread_is_driving()) return Err(std::string(detail::kNestedRuntimeMessage));
  if (auto built = detail::ensure_runtime(); !built) return Err(built.error());
  detail::FlagHook hook;
  task.set_done_hook(&hook);
  detail::drive_on_this_thread([&task] { task.resume(); }, hook.done);
  if constexpr (std::is_void_v<T>) {
    task.take_result();
    return {};
  } else {
    return task.take_result();
  }
}

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::OneShot<Result<T>>> out) : out_(std::move(out)) {}
  // co_await handle.join() yields the task's Result.
  Task<Result<T>> join() {
    auto out = out_;
    co_return co_await out->wait();
  }

 private:
  std::shared_ptr<detail::OneShot<Result<T>>> out_;
};

template <class T>
JoinHandle<T> spawn(Task<T> task) {
  if (auto built = detail::ensure_runtime(); !built) {
    auto out = std::make_shared<detail::OneShot<Result<T>>>();
    out->set(Err(built.error()));
    return JoinHandle<T>(std::move(out));
  }
  return JoinHandle<T>(detail::SpawnedRoot<T>::launch(std::move(task)));
}

template <class F, class R = std::invoke_result_t<F&>>
Task<R> spawn_blocking(F fn) {
  using Outcome = std::variant<detail::Stored<R>, std::exception_ptr>;
  auto out = std::make_shared<detail::OneShot<Outcome>>();
  auto shared_fn = std::make_shared<F>(std::move(fn));
  detail::run_on_blocking_pool([out, shared_fn] {
    std::optional<Outcome> outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        (*shared_fn)();
        outcome.emplace(std::in_place_index<0>);
      } else {
        outcome.emplace(std::in_place_index<0>, (*shared_fn)());
      }
    } catch (...) {
      outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
    detail::ResumeHereScope resume_here;
    out->set(std::move(*outcome));
  });
  Outcome outcome = co_await out->wait();
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(outcome));
}

inline bool may_block_here() {
  return !detail::thread_is_worker();
}
using detail::ReentryScope;

}  // namespace kel::async
