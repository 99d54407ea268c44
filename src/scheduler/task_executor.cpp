/*
 * Runs a task once through the agent runner and records the outcome twice: in the execution it
 * returns and in the task it was given. The executor's context feeds the runtime of each run,
 * while the mailbox is made anew each time. Success and failure meet again before the times, the
 * run count and the status are written, so both leave the same kind of record.
 */
#include "scheduler/task_executor.h"

#include <chrono>

#include "core/ids.h"
#include "core/time.h"
#include "core/trace.h"

namespace kel::scheduler {

namespace {

// Leaves out the prompt, which run_task hands to the runner separately.
formats::AgentSpec spec_of(const Task& task) {
  formats::AgentSpec spec;
  spec.name = task.name;
  spec.system_prompt = task.system_prompt;
  spec.max_turns = task.max_turns;
  spec.metadata = task.agent_metadata;
  spec.cache_control = false;
  return spec;
}

}  // namespace

TaskExecutor task_executor_new(multi::SharedAgentRunner runner) {
  return TaskExecutor{std::move(runner), multi::new_agent_context(), {}};
}

// Both parameters are references used after the co_await, so the caller must keep the executor and
// the task alive until the run has finished.
async::Task<TaskExecution> run_task(const TaskExecutor& executor, Task& task) {
  TaskExecution execution;
  execution.execution_id = core::new_task_id();
  execution.started_at = core::now_utc();
  task.status = TaskStatus::running;

  const formats::AgentSpec spec = spec_of(task);
  const engine::Runtime runtime = multi::build_engine_runtime_from_context(executor.context);
  const multi::SharedMailbox mailbox = multi::new_agent_mailbox();
  // A steady clock measures the duration, so setting the system clock during a run does not
  // distort it; duration_ms may then differ from finished_at minus started_at.
  const auto start = std::chrono::steady_clock::now();
  multi::AgentRunResult result =
      co_await executor.runner->run(spec, task.prompt, runtime, *mailbox);
  const double duration_ms = core::elapsed_ms(start, std::chrono::steady_clock::now());

  if (result) {
    core::trace_event(
        core::TraceLevel::info, kExecutorTarget, "task completed",
        {{"task_id", task.id}, {"task_name", task.name}, {"duration_ms", duration_ms}});
    execution.status = TaskStatus::completed;
    execution.answer = std::move(result.value().answer);
    execution.error = std::move(result.value().error);
  } else {
    const std::string error = multi::format_multi_agent_error(result.error());
    core::trace_event(core::TraceLevel::warn, kExecutorTarget, "task failed",
                      {{"task_id", task.id}, {"task_name", task.name}, {"error", error}});
    execution.status = TaskStatus::failed;
    execution.error = error;
  }
  execution.finished_at = core::now_utc();
  execution.duration_ms = duration_ms;

  task.last_run_at = execution.started_at;
  task.run_count += 1;
  task.status = execution.status;
  task.executions.push_back(execution);
  co_return execution;
}

}  // namespace kel::scheduler
