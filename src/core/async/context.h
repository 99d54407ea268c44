// TaskContext: the serial executor of one task.
//
// Every coroutine frame that belongs to a task (its root, the tasks it awaits,
// the members of a join or a time-out) is resumed only through that task's
// context, so at most one of them runs at any moment and frames of one task
// never race each other. Wake-ups may come from any thread (a lock released
// elsewhere, a timer, a blocking job): they are queued with `wake` and run on
// the context in arrival order.
//
// A `WakeNode` is the registration of one suspended waiter. Its `action` runs
// at most once, on the waiter's context, and never after the waiter cancelled
// it; waiters cancel from their destructors, so a frame that is destroyed
// while suspended (abandoned work) is never resumed.
//
// `begin_job` counts the jobs the run loops start on this thread, so that
// `job_slice_spent` can tell whether the job now running has gone on for a
// slice since it first asked (yield_if_due in timer.h, join_all in join.h).
//
// Thread safety: `schedule` and `wake` may be called from any thread; the
// fields of a WakeNode other than `ctx` and `action` are touched only on the
// node's context.
#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>

namespace kel::async::detail {

class TaskContext : public std::enable_shared_from_this<TaskContext> {
 public:
  virtual ~TaskContext() = default;
  // Queues a job to run on this context. Thread-safe. Jobs queued after
  // `close` are dropped.
  virtual void schedule(std::function<void()> job) = 0;
  // Ends the context: its queued jobs are dropped (they only hold stale wake
  // registrations once the task has ended). Called on the context.
  virtual void close() = 0;
  // Lets the running job block its thread in a wait of its own (a poll) and
  // still hear of new work: until `stop_interrupting`, every job queued on
  // the context writes to the eventfd `fd`, so that the wait returns and the
  // job gives the thread back to run it. False, with nothing set, when a job
  // is queued already or the context cannot do it. Called on the context.
  virtual bool interrupt_with(int /*fd*/) { return false; }
  virtual void stop_interrupting() {}
};

// The context whose job is running on this thread, or null outside any task.
std::shared_ptr<TaskContext> current_context();

struct WakeNode {
  std::shared_ptr<TaskContext> ctx;
  std::function<void()> action;
  bool cancelled = false;  // context thread only
  bool fired = false;      // context thread only
};

// Runs the node's action on its context unless the node was cancelled or
// already fired. Thread-safe.
void wake(const std::shared_ptr<WakeNode>& node);

// A node that resumes `handle` on the current context.
std::shared_ptr<WakeNode> resume_node(std::coroutine_handle<> handle);

// A node that runs `action` on the current context.
std::shared_ptr<WakeNode> action_node(std::function<void()> action);

// How long a job may go on before the work that asks lets the task's other
// jobs run: long enough that a clock read is all a short step costs, short
// against the 100 ms of a signal watch.
inline constexpr std::chrono::milliseconds kJobSlice{1};

// Called by the run loops before each job they run on this thread.
void begin_job();
// True once the job running on this thread has gone on for kJobSlice since
// its first call of this function.
bool job_slice_spent();

// Marks the thread as driving asynchronous work while alive (the blocking
// entry and the worker threads); nested scopes are allowed.
class DrivingScope {
 public:
  DrivingScope();
  ~DrivingScope();
  DrivingScope(const DrivingScope&) = delete;
  DrivingScope& operator=(const DrivingScope&) = delete;
};
bool thread_is_driving();

// Marks one of the runtime's worker threads for its whole life. A worker
// never blocks: blocking work of its tasks goes to the blocking pool.
class WorkerThreadScope {
 public:
  WorkerThreadScope();
  ~WorkerThreadScope();
  WorkerThreadScope(const WorkerThreadScope&) = delete;
  WorkerThreadScope& operator=(const WorkerThreadScope&) = delete;
};
bool thread_is_worker();

// While it lives the thread no longer counts as driving (see ReentryScope
// in runtime_internal.h, its one user).
class NotDrivingScope {
 public:
  NotDrivingScope();
  ~NotDrivingScope();
  NotDrivingScope(const NotDrivingScope&) = delete;
  NotDrivingScope& operator=(const NotDrivingScope&) = delete;

 private:
  int saved_depth_;
};

// Sets the current context for the length of one job.
class CurrentContextScope {
 public:
  explicit CurrentContextScope(std::shared_ptr<TaskContext> ctx);
  ~CurrentContextScope();
  CurrentContextScope(const CurrentContextScope&) = delete;
  CurrentContextScope& operator=(const CurrentContextScope&) = delete;

 private:
  std::shared_ptr<TaskContext> previous_;
};

}  // namespace kel::async::detail
