// Running one task through the agent runner.
//
// `TaskExecutor` holds the runner and one `AgentContext`: every run made
// through the executor builds its engine runtime on that context, so its runs
// share one state store, event log and policy list. `run_task` runs the task
// once and always completes: the runner's error becomes a "failed" execution
// carrying the error's display text; an output (even one with an error text)
// is "completed". The task is updated in memory (status "running" during the
// run, then `last_run_at` = the run's start, `run_count` + 1, the status of
// the run, the execution appended); no file is read or written. Events
// "task completed" (info) and "task failed" (warn) have the target
// `kel_scheduler::executor`.
//
// `pause` is the trigger loop's time seam: given the pause the loop wants, it
// returns how long the loop's timer really waits. Empty, the timer waits the
// whole pause; tests record the request, move a ManualClock on by it and
// return zero, so that no test waits for real.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/async/async.h"
#include "multi/agent_runner.h"
#include "scheduler/task_store.h"

namespace kel::scheduler {

inline constexpr std::string_view kExecutorTarget = "kel_scheduler::executor";

using PauseSeam = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;

struct TaskExecutor {
  multi::SharedAgentRunner runner;
  multi::AgentContext context;
  PauseSeam pause;
};

TaskExecutor task_executor_new(multi::SharedAgentRunner runner);

async::Task<TaskExecution> run_task(const TaskExecutor& executor, Task& task);

}  // namespace kel::scheduler
