// Running one task: the agent spec handed to the runner, the execution's fields,
// the task's status moves and the events.
#include "scheduler/task_executor.h"

#include <gtest/gtest.h>

#include "../multi/scripted_runner.h"
#include "core/time.h"
#include "core/trace.h"

namespace kel::scheduler {
namespace {

using multi::testing::answer;
using multi::testing::errored;
using multi::testing::failure;
using multi::testing::Reply;
using multi::testing::ScriptedRunner;

// Runs single tasks through run_task with a ScriptedRunner standing in for the agent, so each test
// decides the reply and can look at the task in mid-run. One run shows its result in three places
// that have to agree: the returned TaskExecution, the Task changed in place, and one trace event.
// The shared sample task is disabled and has its own turn limit and metadata, which shows that
// run_task passes these on and runs a task whatever its enabled flag says.
Task sample_task() {
  Task task = task_new("reporter", "");
  task.agent_metadata["k"] = json::Value(1);
  task.max_turns = 4;
  task.enabled = false;
  task.status = TaskStatus::disabled;
  return task;
}

TEST(RunTask, HandsTheTaskToTheRunnerAndRecordsASuccess) {
  // The manual clock must be installed before the first run, because the expected start and finish
  // times are exact.
  core::ManualClock clock({1'700'000'000, 0});
  core::ScopedClock scoped(clock);
  auto runner =
      std::make_shared<ScriptedRunner>([&](const formats::AgentSpec& spec, const std::string&) {
        EXPECT_EQ(spec.name, "reporter");
        // Time moves only here, inside the runner, so the first run starts at 1'700'000'000 and
        // finishes at 1'700'000'002. The second run starts where the first one ended.
        clock.advance(std::chrono::seconds(2));
        // This reply carries an answer and an error together. The run still counts as completed,
        // and both texts are kept in the execution.
        return Reply{errored(spec.name, "the answer", "partial")};
      });
  const TaskExecutor executor = task_executor_new(runner);
  Task task = sample_task();
  core::ScopedTraceCapture capture;

  // Both runs use the same Task object, so the counter and the list of executions have to grow
  // rather than start again.
  const TaskExecution first = async::block_on(run_task(executor, task)).value();
  const TaskExecution second = async::block_on(run_task(executor, task)).value();

  const auto call = runner->calls().at(0);
  EXPECT_EQ(call.task, "");
  EXPECT_EQ(call.spec.system_prompt, "");
  EXPECT_TRUE(call.spec.tools.empty());
  EXPECT_FALSE(call.spec.cache_control);
  EXPECT_EQ(call.spec.max_turns, 4u);
  EXPECT_EQ(call.spec.metadata, task.agent_metadata);
  // Both runs' runtimes share the executor's state store.
  EXPECT_EQ(runner->calls().at(1).runtime->state, call.runtime->state);

  EXPECT_EQ(first.status, TaskStatus::completed);
  EXPECT_EQ(first.answer, "the answer");
  EXPECT_EQ(first.error, "partial");
  EXPECT_EQ(first.started_at, (core::Timestamp{1'700'000'000, 0}));
  EXPECT_EQ(first.finished_at, (core::Timestamp{1'700'000'002, 0}));
  ASSERT_TRUE(first.duration_ms.has_value());
  // Only a lower bound is checked, so the test does not tie the duration to the two seconds of the
  // manual clock.
  EXPECT_GE(*first.duration_ms, 0.0);
  ASSERT_EQ(first.execution_id.size(), 10u);
  EXPECT_NE(first.execution_id, second.execution_id);

  EXPECT_EQ(task.status, TaskStatus::completed);
  EXPECT_EQ(task.run_count, 2u);
  // The start of the latest run, 1'700'000'002, and not its end at 1'700'000'004.
  EXPECT_EQ(task.last_run_at, second.started_at);
  ASSERT_EQ(task.executions.size(), 2u);
  EXPECT_EQ(task.executions[0].execution_id, first.execution_id);
  EXPECT_EQ(task.executions[1].execution_id, second.execution_id);
  // Running moves the status from disabled to completed but leaves the enabled flag as it was.
  EXPECT_FALSE(task.enabled);

  const auto events = capture.events();
  // One event for each run, and none for the start of a run.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, core::TraceLevel::info);
  EXPECT_EQ(events[0].target, "kel_scheduler::executor");
  EXPECT_EQ(events[0].message, "task completed");
  ASSERT_EQ(events[0].fields.size(), 3u);
  EXPECT_EQ(events[0].fields[0].name, "task_id");
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].value), task.id);
  EXPECT_EQ(events[0].fields[1].name, "task_name");
  EXPECT_EQ(events[0].fields[2].name, "duration_ms");
  // Checks the type held by the variant: the duration must be traced as a number, not as text.
  EXPECT_TRUE(std::holds_alternative<double>(events[0].fields[2].value));
}

TEST(RunTask, RecordsARunnerErrorAsAFailedExecution) {
  auto runner =
      std::make_shared<ScriptedRunner>([](const formats::AgentSpec& spec, const std::string&) {
        return Reply{failure(spec.name, "Python agent error: boom")};
      });
  Task task = sample_task();
  task.status = TaskStatus::scheduled;
  core::ScopedTraceCapture capture;
  // value() is taken even though the agent fails: such a failure is a normal result of run_task,
  // described inside the execution.
  const TaskExecution run = async::block_on(run_task(task_executor_new(runner), task)).value();

  EXPECT_EQ(run.status, TaskStatus::failed);
  EXPECT_EQ(run.answer, "");
  // The runner's own message is kept whole behind a prefix that names the agent.
  EXPECT_EQ(run.error, "agent 'reporter' failed: Python agent error: boom");
  EXPECT_TRUE(run.finished_at.has_value());
  EXPECT_TRUE(run.duration_ms.has_value());
  EXPECT_EQ(task.status, TaskStatus::failed);
  // A failed run counts as a run too.
  EXPECT_EQ(task.run_count, 1u);

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::TraceLevel::warn);
  EXPECT_EQ(events[0].message, "task failed");
  ASSERT_EQ(events[0].fields.size(), 3u);
  // A failure's event has the error text as its third field, where a success has duration_ms.
  EXPECT_EQ(events[0].fields[2].name, "error");
  EXPECT_EQ(std::get<std::string>(events[0].fields[2].value), *run.error);
}

TEST(RunTask, MarksTheTaskRunningWhileTheRunnerWorks) {
  // Declared before the runner because the lambda holds a reference to it and reads it while
  // run_task is still working on the same object.
  Task task = sample_task();
  auto runner =
      std::make_shared<ScriptedRunner>([&](const formats::AgentSpec& spec, const std::string&) {
        // The sample starts as disabled, so running can only have been set by run_task before it
        // called the runner.
        EXPECT_EQ(task.status, TaskStatus::running);
        return Reply{answer(spec.name, "ok")};
      });
  ASSERT_TRUE(async::block_on(run_task(task_executor_new(runner), task)));
  EXPECT_EQ(task.status, TaskStatus::completed);
}

}  // namespace
}  // namespace kel::scheduler
