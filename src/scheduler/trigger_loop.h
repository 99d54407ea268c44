// The trigger loop: runs a task by its trigger plan, each run through
// `run_task`, and returns the executions in run order.
//
// - RunOnce: exactly one run, whatever `enabled` and the limit say.
// - RepeatAfterPause: status "scheduled"; while the task is enabled and below
//   the limit: run, leave at the limit (no pause after the last run), pause.
//   The pause starts when the run has ended.
// - RepeatOnCron: status "scheduled"; while enabled and below the limit:
//   wait for the next matching minute after the last one run, then run. The
//   wait follows the wall clock (`core::now_utc`), sleeping at most a minute
//   before it looks again, so a clock step or a suspended machine delays a
//   run by at most a minute and never runs one early or twice.
// - RunOnFileChange: the file's hash at the start is the baseline (that
//   content never runs the task by itself); status "scheduled"; while enabled
//   and below the limit: pause 2 s, then, when the FileWatch says the file may
//   have changed, hash it again; a different hash, or the file appearing or
//   vanishing, is a change and runs the task once, however many writes it
//   took.
// At the end "interval" and "cron" loops leave the status "scheduled" when
// the task is enabled, else "completed"; "file_watch" loops "completed".
//
// Cancellation: the signal is raced against every pause. A change that reads
// true ends the loop with the info event "task cancelled" ("file watch
// cancelled" for a file watch) with the field "task_id"; one that reads false
// cuts the pause short (a cron wait looks at the clock again). A signal set
// during a run ends the loop when its next pause begins. Events have the
// target `kel_scheduler::executor`.
//
// A failed run is counted and the loop goes on. Nothing is saved and nothing
// is spawned: runs and pauses follow one another on the awaiting task.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/async/async.h"
#include "scheduler/task_executor.h"
#include "scheduler/trigger_plan.h"

namespace kel::scheduler {

async::Task<std::vector<TaskExecution>> run_task_loop(const TaskExecutor& executor, Task& task,
                                                      const TriggerPlan& plan,
                                                      async::WatchReceiver<bool> cancel,
                                                      std::optional<std::uint32_t> limit);

}  // namespace kel::scheduler
