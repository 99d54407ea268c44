// The trigger loop for once, manual, interval and cron tasks: runs, pauses,
// limits, the enabled flag, the status it leaves, cancellation with its
// events, and cron runs at their minutes on a fixed clock.
#include "scheduler/trigger_loop.h"

#include <gtest/gtest.h>

#include "core/trace.h"
#include "loop_harness.h"

namespace kel::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::loop_task;
using testing::LoopHarness;

// Drives run_task_loop through LoopHarness, where time moves only by the pauses the loop asks for,
// so days of schedule pass at once. Each test sets up a task, runs its loop to the end, and
// compares the executions, the recorded pauses and the clock at each run. The order of steps is
// what matters: interval tasks run first and pause between runs, cron tasks pause before the first
// run too, and once and manual tasks run a single time with no pause. Cancelling goes through the
// during_pause and during_run hooks, set before the loop starts.
TEST(RunTaskLoop, IntervalRunsToTheLimitWithAPauseBetweenRuns) {
  LoopHarness loop;
  Task task = loop_task(TaskTrigger::interval, "1s");
  const auto runs = loop.run(task, 3);

  ASSERT_EQ(runs.size(), 3u);
  // Three runs need only two pauses: reaching the limit ends the loop without another one.
  EXPECT_EQ(loop.pauses, (std::vector<std::chrono::nanoseconds>{1s, 1s}));
  EXPECT_EQ(task.status, TaskStatus::scheduled);
  EXPECT_EQ(task.run_count, 3u);
  ASSERT_EQ(task.executions.size(), 3u);
  // The returned list and the task's own history hold the same executions in the same order.
  EXPECT_EQ(task.executions[2].execution_id, runs[2].execution_id);
  EXPECT_EQ(runs[1].answer, "run 2");
  // The pause starts when the run has ended: runs one second apart.
  EXPECT_EQ(loop.run_times[1].seconds - loop.run_times[0].seconds, 1);
}

TEST(RunTaskLoop, LimitEnabledFlagAndTriggerDecideTheRuns) {
  // One row for each case: trigger, enabled flag, limit, expected runs, expected status. A limit
  // of 0 stops interval and cron tasks, but once and manual tasks still run one time, and a once
  // task does so even when disabled.
  const struct {
    TaskTrigger trigger;
    bool enabled;
    std::optional<std::uint32_t> limit;
    std::size_t runs;
    TaskStatus status;
  } cases[] = {
      {TaskTrigger::interval, true, 0, 0, TaskStatus::scheduled},
      {TaskTrigger::cron, true, 0, 0, TaskStatus::scheduled},
      {TaskTrigger::interval, false, std::nullopt, 0, TaskStatus::completed},
      {TaskTrigger::cron, false, 5, 0, TaskStatus::completed},
      {TaskTrigger::once, false, 0, 1, TaskStatus::completed},
      {TaskTrigger::manual, true, 0, 1, TaskStatus::completed},
      {TaskTrigger::once, true, std::nullopt, 1, TaskStatus::completed},
  };
  for (const auto& c : cases) {
    LoopHarness loop;
    Task task = loop_task(c.trigger, "5m");
    task.enabled = c.enabled;
    // None of the rows expects disabled, so the final status must have been set by the loop.
    task.status = TaskStatus::disabled;
    EXPECT_EQ(loop.run(task, c.limit).size(), c.runs) << static_cast<int>(c.trigger);
    EXPECT_EQ(task.status, c.status) << static_cast<int>(c.trigger);
    EXPECT_TRUE(loop.pauses.empty());
  }
}

TEST(RunTaskLoop, AZeroPauseRunsBackToBack) {
  LoopHarness loop;
  Task task = loop_task(TaskTrigger::interval, "0s");
  EXPECT_EQ(loop.run(task, 5).size(), 5u);
  // A pause of zero is still asked for between runs, four times for five runs, and the clock does
  // not move.
  EXPECT_EQ(loop.pauses, std::vector<std::chrono::nanoseconds>(4, 0ns));
}

TEST(RunTaskLoop, CancellingDuringAPauseEndsTheLoopBeforeTheNextRun) {
  for (TaskTrigger trigger : {TaskTrigger::interval, TaskTrigger::cron}) {
    LoopHarness loop;
    // Cancels in the first pause, which an interval task reaches after one run and a cron task
    // before any.
    loop.during_pause = [&](std::size_t) { loop.cancel(true); };
    Task task = loop_task(trigger, trigger == TaskTrigger::cron ? "0 9 * * *" : "1h");
    core::ScopedTraceCapture capture;

    const auto runs = loop.run(task, std::nullopt);

    EXPECT_EQ(runs.size(), trigger == TaskTrigger::cron ? 0u : 1u);
    EXPECT_EQ(loop.pauses.size(), 1u);
    // Cancelling leaves these triggers as scheduled, while a cancelled file_watch task ends as
    // completed.
    EXPECT_EQ(task.status, TaskStatus::scheduled);
    const auto events = capture.events();
    // Stops the test here if nothing was traced, since back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().level, core::TraceLevel::info);
    EXPECT_EQ(events.back().target, "kel_scheduler::executor");
    EXPECT_EQ(events.back().message, "task cancelled");
    ASSERT_EQ(events.back().fields.size(), 1u);
    EXPECT_EQ(events.back().fields[0].name, "task_id");
    EXPECT_EQ(std::get<std::string>(events.back().fields[0].value), task.id);
  }
}

TEST(RunTaskLoop, CancellingDuringARunEndsTheLoopWhenThePauseBegins) {
  LoopHarness loop;
  loop.during_run = [&](std::size_t run) {
    if (run == 2) loop.cancel(true);
  };
  Task task = loop_task(TaskTrigger::interval, "10s");
  core::ScopedTraceCapture capture;
  EXPECT_EQ(loop.run(task, std::nullopt).size(), 2u);
  // The signal set in run 2 does not interrupt that run. The loop goes on to ask for its second
  // pause and ends there, so pauses and runs are equal in number.
  EXPECT_EQ(loop.pauses.size(), 2u);
  EXPECT_EQ(capture.events().back().message, "task cancelled");

  // The limit, reached first, ends it without the event.
  LoopHarness limited;
  // Cancels during the only run that the limit allows. The limit is looked at before a pause
  // begins, so the signal is never acted on.
  limited.during_run = [&](std::size_t) { limited.cancel(true); };
  Task other = loop_task(TaskTrigger::interval, "10s");
  core::ScopedTraceCapture quiet;
  EXPECT_EQ(limited.run(other, 1).size(), 1u);
  for (const auto& event : quiet.events()) EXPECT_NE(event.message, "task cancelled");
}

TEST(RunTaskLoop, ASignalChangedToFalseCutsThePauseShortAndGoesOn) {
  LoopHarness loop;
  // Sending false is a change of the signal without being a cancellation: the loop has to read the
  // value and not only notice that something was sent.
  loop.during_pause = [&](std::size_t) { loop.cancel(false); };
  Task task = loop_task(TaskTrigger::interval, "1h");
  EXPECT_EQ(loop.run(task, 3).size(), 3u);
  EXPECT_EQ(task.status, TaskStatus::scheduled);
}

TEST(RunTaskLoop, FailedRunsAreCountedAndTheLoopGoesOn) {
  // Set up by hand because the harness's runner answers every call, and this test needs one that
  // fails.
  Task task = loop_task(TaskTrigger::interval, "1s");
  auto failing = std::make_shared<testing::ScriptedRunner>(
      [](const formats::AgentSpec& spec, const std::string&) {
        return testing::Reply{multi::testing::failure(spec.name, "no luck")};
      });
  TaskExecutor executor = task_executor_new(failing);
  // Returns a wait of zero, so the one-second schedule costs no real time.
  executor.pause = [](std::chrono::nanoseconds) { return 0ns; };
  // The sender stays in scope and unused, so no cancellation arrives while the loop runs.
  auto [cancel, cancel_seen] = async::make_watch(false);
  const TriggerPlan plan = plan_trigger(task).value();
  const auto runs =
      async::block_on(run_task_loop(executor, task, plan, std::move(cancel_seen), 2)).value();
  // Failed runs count towards the limit of 2; otherwise this loop would go on without end.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].status, TaskStatus::failed);
  // The last run failed, yet the task is left as scheduled: the loop's own status replaces that of
  // the run.
  EXPECT_EQ(task.status, TaskStatus::scheduled);
}

TEST(RunTaskLoop, CronRunsAtItsMinutesInUtc) {
  // 08:59:30 on the day before a leap day; daily at 09:00.
  LoopHarness loop(core::parse_rfc3339("2024-02-28T08:59:30Z").value());
  Task task = loop_task(TaskTrigger::cron, "0 9 * * *");
  // The limit counts runs and not pauses. A day between runs is 86,400 seconds, so at one minute
  // or less for each pause it takes at least 1,440 of them.
  const auto runs = loop.run(task, 3);

  ASSERT_EQ(runs.size(), 3u);
  std::vector<std::string> times;
  for (const auto& t : loop.run_times) times.push_back(core::format_rfc3339(t));
  EXPECT_EQ(times, (std::vector<std::string>{"2024-02-28T09:00:00Z", "2024-02-29T09:00:00Z",
                                             "2024-03-01T09:00:00Z"}));
  // The first run waited too, and no sleep is longer than a minute.
  EXPECT_EQ(loop.pauses.front(), 30s);
  for (auto pause : loop.pauses) EXPECT_LE(pause, std::chrono::nanoseconds(1min));
  EXPECT_EQ(task.status, TaskStatus::scheduled);
}

TEST(RunTaskLoop, CronNeverRunsEarlyOrTwiceInOneMinute) {
  // The timer wakes early (the wall clock moves only half of each pause) and
  // the run takes no time: the loop waits again rather than run before 09:00,
  // and the next run is a day later, not within the same minute.
  LoopHarness loop(core::parse_rfc3339("2024-05-01T08:58:00Z").value());
  // A one-minute pause now takes the clock from 08:58:00 only to 08:58:30. Half of a single
  // nanosecond would round down to nothing, so the harness moves the clock by at least 1 ns, and
  // 09:00 is reached in the end.
  loop.clock_share = 0.5;
  Task task = loop_task(TaskTrigger::cron, "0 9 * * *");
  const auto runs = loop.run(task, 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(core::format_rfc3339(loop.run_times[0]), "2024-05-01T09:00:00Z");
  // The clock still reads 09:00 right after the first run, so the next time has to be sought after
  // that minute, which gives the following day.
  EXPECT_EQ(core::format_rfc3339(loop.run_times[1]), "2024-05-02T09:00:00Z");
}

}  // namespace
}  // namespace kel::scheduler
