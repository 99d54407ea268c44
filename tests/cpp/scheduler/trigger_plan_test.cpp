// Reading schedules: the interval texts with their fallbacks and refusals,
// and what each trigger plans, refusals included.
#include "scheduler/trigger_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "scheduler/interval_text.h"

namespace kel::scheduler {
namespace {

using namespace std::chrono_literals;

// Checks how schedule texts become pauses and how a task's trigger and texts become a plan.
// parse_interval is tested alone first, on accepted and then on refused texts; plan_trigger then
// runs on tasks built by task_of, where the same interval rules show up inside whole plans. Both
// give either a value or an error text, and the refusal tests compare that text word for word. The
// last test covers the step from seconds to a chrono duration.
TEST(ParseInterval, ReadsTheNumberAndItsUnitWithTheFallbacks) {
  // An unreadable number falls back by the last letter: "5 m" and "1,5m" end in m and give 3600,
  // while "2d" and "abc" give 60. "1e-400" underflows to 0 and is accepted.
  const struct {
    std::string text;
    double seconds;
  } cases[] = {
      {"30s", 30},
      {"5m", 300},
      {"1h", 3600},
      {"1.5H", 5400},
      {"  90\t", 90},
      {"0.5m", 30},
      {"2d", 60},
      {"m", 3600},
      {"h", 3600},
      {"s", 60},
      {"abc", 60},
      {"5 m", 3600},
      {"*/5 * * * *", 60},
      {"", 60},
      {"+2.5e1s", 25},
      {".5h", 1800},
      {"5.m", 300},
      {"1e", 60},
      {"1e-400", 0},
      {"-0", 0},
      {"0s", 0},
      {"\u00a0"
       "7S\u3000",
       7},
      {"infin", 60},
      {"1,5m", 3600},
      {"+-5", 60},
      {"nan(1)s", 60},
  };
  for (const auto& c : cases) {
    auto seconds = parse_interval(c.text);
    ASSERT_TRUE(seconds) << c.text << ": " << seconds.error();
    EXPECT_EQ(seconds.value(), c.seconds) << c.text;
  }
}

TEST(ParseInterval, RefusesPausesThatAreNoFiniteNonNegativeSeconds) {
  // The bound applies after the unit: 5124095576030432 hours times 3600 is just over 2^64. 2^64
  // itself is refused, while 18446744073709549568 below is 2^64 - 2048, the largest double under
  // it.
  for (const std::string text : {"-5m", "-1", "inf", "-infinity", "NaN", "nanm", "1e400",
                                 "18446744073709551616", "5124095576030432h"}) {
    auto seconds = parse_interval(text);
    ASSERT_FALSE(seconds) << text;
    EXPECT_EQ(seconds.error(), "invalid schedule '" + text +
                                   "': the pause must be a finite number of seconds from 0 up "
                                   "to 2^64");
  }
  // Just below 2^64 seconds is still a pause.
  EXPECT_TRUE(parse_interval("18446744073709549568"));
}

Task task_of(TaskTrigger trigger, std::string schedule, std::string watch_path = "") {
  Task task = task_new("t", "p");
  task.trigger = trigger;
  task.schedule = std::move(schedule);
  task.watch_path = std::move(watch_path);
  return task;
}

TEST(PlanTrigger, GivesEachTriggerItsPlan) {
  // "-5m" would be refused as an interval, so this passes only if a once task's schedule is not
  // read.
  EXPECT_TRUE(
      std::holds_alternative<RunOnce>(plan_trigger(task_of(TaskTrigger::once, "-5m")).value()));
  EXPECT_TRUE(
      std::holds_alternative<RunOnce>(plan_trigger(task_of(TaskTrigger::manual, "")).value()));

  const auto interval = plan_trigger(task_of(TaskTrigger::interval, "0.25s")).value();
  EXPECT_EQ(std::get<RepeatAfterPause>(interval).pause, 250ms);
  // A cron expression under "interval" is only an unreadable interval text.
  const auto cron_text = plan_trigger(task_of(TaskTrigger::interval, "0 9 * * *")).value();
  EXPECT_EQ(std::get<RepeatAfterPause>(cron_text).pause, 60s);

  // "cron" tasks keep interval texts, and read five fields as cron.
  const auto cron_interval = plan_trigger(task_of(TaskTrigger::cron, "5m")).value();
  EXPECT_EQ(std::get<RepeatAfterPause>(cron_interval).pause, 300s);
  const auto cron_other = plan_trigger(task_of(TaskTrigger::cron, "daily")).value();
  EXPECT_EQ(std::get<RepeatAfterPause>(cron_other).pause, 60s);
  const auto cron = plan_trigger(task_of(TaskTrigger::cron, " 0  9 * * 1-5 ")).value();
  // This reference points into the variant held by cron, so cron must stay a named local.
  const CronSchedule& schedule = std::get<RepeatOnCron>(cron).cron;
  EXPECT_TRUE(schedule.hours[9]);
  EXPECT_EQ(schedule.days_of_week.count(), 5u);

  // The schedule text differs from the watch path to show which of the two ends up in the plan.
  const auto watch = plan_trigger(task_of(TaskTrigger::file_watch, "x.txt", "in/x.txt")).value();
  EXPECT_EQ(std::get<RunOnFileChange>(watch).path, "in/x.txt");
}

TEST(PlanTrigger, RefusesWhatCouldNeverRunRight) {
  // One field under cron is read as an interval and five as cron, so "inf" and "61 * * * *" fail
  // with different messages.
  const struct {
    Task task;
    std::string error;
  } cases[] = {
      {task_of(TaskTrigger::interval, "-1h"),
       "invalid schedule '-1h': the pause must be a finite number of seconds from 0 up to 2^64"},
      {task_of(TaskTrigger::cron, "inf"),
       "invalid schedule 'inf': the pause must be a finite number of seconds from 0 up to 2^64"},
      {task_of(TaskTrigger::cron, "61 * * * *"),
       "invalid cron schedule '61 * * * *': minute field '61': 61 is out of range 0-59"},
      {task_of(TaskTrigger::file_watch, "x.txt"), "file_watch task has an empty watch_path"},
  };
  for (const auto& c : cases) {
    auto plan = plan_trigger(c.task);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error(), c.error);
  }
}

TEST(PauseDuration, KeepsNanosecondsAndCapsAtACentury) {
  EXPECT_EQ(pause_duration(1.5), 1500ms);
  EXPECT_EQ(pause_duration(0.000000001), 1ns);
  // Both lengths lie above the cap (1e12 seconds is over 31,000 years), so they come out equal.
  EXPECT_EQ(pause_duration(1e19), pause_duration(1e12));
  EXPECT_GT(pause_duration(1e19), std::chrono::hours(24 * 365 * 99));
}

}  // namespace
}  // namespace kel::scheduler
