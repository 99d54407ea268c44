// Sleep, yield and time-out for tasks.
//
// `co_await sleep(d)` suspends the task (never its thread) for at least `d`;
// a duration of zero or less completes without suspending. Abandoning a
// sleeping task cancels its timer.
//
// `co_await yield_now()` suspends the task once and resumes it behind the
// jobs already queued on its context (a timer that came due, a time-out's
// deadline, a check racing the task): a task that computes for long in steps
// lets them run between two steps, and when one of them abandons the task,
// it ends there, between two steps.
//
// `co_await yield_if_due()` is the same for steps too short to pay for a
// suspension each (the actions of a proposal, the files of a walk): it
// suspends only once the job now running the task has gone on for kJobSlice
// (1 ms, context.h) since its first such call, and otherwise goes on at once,
// for the price of a clock read. Work that never runs that long never
// suspends there, so a zero time-out around it still succeeds.
//
// `co_await timeout(d, work)` runs `work` on the awaiting task and yields its
// result, or TimedOut when `d` passed first. The work is polled first: work
// that completes without suspending succeeds even with a zero duration. The
// deadline is only checked while the work is suspended, and wake-ups of the
// work that were already due when the deadline came are run before it is
// judged. A duration of zero or less came with the start, before anything
// could wake the work: work that suspends then always times out, at once,
// however soon it would have been woken. Work that times out is abandoned:
// its frame is destroyed, which releases every lock it held; what it already
// did stays done.
//
// Thread safety: used from inside tasks only.
#pragma once

#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

#include "core/async/context.h"
#include "core/async/runtime_internal.h"
#include "core/async/task.h"
#include "core/result.h"

namespace kel::async {

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};

class [[nodiscard]] Sleep {
 public:
  explicit Sleep(std::chrono::nanoseconds delay) : delay_(delay) {}
  Sleep(const Sleep&) = delete;
  Sleep& operator=(const Sleep&) = delete;
  ~Sleep() {
    if (!node_) return;
    node_->cancelled = true;
    detail::cancel_timer(timer_);
  }
  bool await_ready() const noexcept { return delay_.count() <= 0; }
  void await_suspend(std::coroutine_handle<> handle) {
    node_ = detail::resume_node(handle);
    timer_ = detail::start_timer(delay_, node_);
  }
  void await_resume() const noexcept {}

 private:
  std::chrono::nanoseconds delay_;
  std::shared_ptr<detail::WakeNode> node_;
  std::shared_ptr<detail::Timer> timer_;
};

inline Sleep sleep(std::chrono::nanoseconds delay) {
  return Sleep(delay);
}

class [[nodiscard]] Yield {
 public:
  explicit Yield(bool needed) : needed_(needed) {}
  Yield(const Yield&) = delete;
  Yield& operator=(const Yield&) = delete;
  ~Yield() {
    if (node_) node_->cancelled = true;
  }
  bool await_ready() const noexcept { return !needed_; }
  void await_suspend(std::coroutine_handle<> handle) {
    node_ = detail::resume_node(handle);
    detail::wake(node_);
  }
  void await_resume() const noexcept {}

 private:
  bool needed_;
  std::shared_ptr<detail::WakeNode> node_;
};

inline Yield yield_now() {
  return Yield(true);
}

inline Yield yield_if_due() {
  return Yield(detail::job_slice_spent());
}

namespace detail {

// Races one piece of work against a deadline on the awaiting task.
template <class T>
class TimeoutRace final : public DoneHook {
 public:
  TimeoutRace(std::chrono::nanoseconds delay, Task<T> work)
      : delay_(delay), work_(std::move(work)) {}
  TimeoutRace(const TimeoutRace&) = delete;
  TimeoutRace& operator=(const TimeoutRace&) = delete;
  ~TimeoutRace() { disarm(); }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> parent) {
    parent_ = parent;
    work_.set_done_hook(this);
    work_.resume();
    if (work_done_) return false;
    if (delay_.count() <= 0) {
      work_.reset();
      return false;
    }
    suspended_ = true;
    deadline_ = action_node([this] { defer_judgement(); });
    timer_ = start_timer(delay_, deadline_);
    return true;
  }
  // True when the work finished; its result is then in `work()`.
  bool await_resume() const noexcept { return work_done_; }
  Task<T>& work() { return work_; }

  std::coroutine_handle<> on_done() override {
    work_done_ = true;
    if (!suspended_) return std::noop_coroutine();
    disarm();
    return parent_;
  }

 private:
  // Wake-ups of the work queued before the deadline run first.
  void defer_judgement() {
    auto deadline = deadline_;
    deadline->ctx->schedule([this, deadline] {
      if (deadline->cancelled) return;
      work_.reset();
      parent_.resume();
    });
  }
  void disarm() {
    if (!deadline_) return;
    deadline_->cancelled = true;
    cancel_timer(timer_);
  }

  std::chrono::nanoseconds delay_;
  Task<T> work_;
  std::coroutine_handle<> parent_;
  std::shared_ptr<WakeNode> deadline_;
  std::shared_ptr<Timer> timer_;
  bool work_done_ = false;
  bool suspended_ = false;
};

}  // namespace detail

template <class T>
Task<Result<T, TimedOut>> timeout(std::chrono::nanoseconds delay, Task<T> work) {
  detail::TimeoutRace<T> race(delay, std::move(work));
  if (!co_await race) co_return Err(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    race.work().take_result();
    co_return Result<void, TimedOut>{};
  } else {
    co_return race.work().take_result();
  }
}

}  // namespace kel::async
