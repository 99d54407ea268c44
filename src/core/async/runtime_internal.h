// The seam between the header-only parts of the async layer and the process
// runtime in runtime.cpp (the only file that includes Asio besides timers).
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/async/context.h"
#include "core/result.h"

namespace kel::async::detail {

inline constexpr const char* kNestedRuntimeMessage =
    "Cannot start a runtime from within a runtime. This happens because a function attempted "
    "to block the current thread while the thread is being used to drive asynchronous tasks.";

// How many worker threads the runtime runs: one per processor this process
// may run on (its affinity mask, which taskset and container cpusets narrow,
// rather than all the machine has), and at least 4.
std::size_t worker_count();

// Builds the process runtime on first use; later calls return at once. A
// failed build is reported and retried by the next call.
Status ensure_runtime();

// Runs `start` as the first job of a new context driven by the calling thread
// and keeps running that context's jobs until `done` turns true (it is set by
// one of those jobs).
void drive_on_this_thread(std::function<void()> start, const bool& done);

// Runs `start` as the first job of a new context driven by the worker threads.
void start_on_workers(std::function<void()> start);

// Runs `job` on the blocking pool (grown on demand, at most 512 threads).
void run_on_blocking_pool(std::function<void()> job);

// Around the delivery of a blocking job's result on its pool thread: the
// worker task that the delivery wakes goes on on this thread once the job has
// ended, instead of waiting for a worker to take it from the ready queue (a
// worker would have to wake for it, and this thread is free). While such a
// task's turn runs here, the next worker task it wakes goes on here after it
// in the same way, so a chain of tasks that hand on to each other (mappers
// passing on a permit) runs on one pool thread without a wake-up. Elsewhere
// it does nothing.
class ResumeHereScope {
 public:
  ResumeHereScope();
  ~ResumeHereScope();
  ResumeHereScope(const ResumeHereScope&) = delete;
  ResumeHereScope& operator=(const ResumeHereScope&) = delete;

 private:
  bool previous_;
};

// On a thread that drives a task (through the blocking entry, or a task
// resumed on a pool thread as above), lets blocking work run for that task
// (a callback) use the blocking entry itself while the scope lives: the
// thread no longer counts as driving. The task is suspended in that work
// meanwhile; the jobs that wake it queue on its context and run once the
// work has returned. A task left to go on here after the current one is
// handed to the workers first, so it never waits for the blocking work.
// Never used on a worker.
class ReentryScope {
 public:
  ReentryScope();
  ~ReentryScope();
  ReentryScope(const ReentryScope&) = delete;
  ReentryScope& operator=(const ReentryScope&) = delete;

 private:
  NotDrivingScope not_driving_;
  bool resume_here_;
};

// A timer that wakes `node` once `delay` has passed, unless cancelled.
class Timer;
std::shared_ptr<Timer> start_timer(std::chrono::nanoseconds delay, std::shared_ptr<WakeNode> node);
void cancel_timer(const std::shared_ptr<Timer>& timer);

}  // namespace kel::async::detail
