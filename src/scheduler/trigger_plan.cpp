/*
 * Turns a task's trigger and its text fields into one plan variant, or an error text when they are
 * unusable. Interval tasks, and cron tasks whose schedule is not a cron expression, take one path:
 * parse_interval yields seconds, which pause_duration caps and converts.
 */
#include "scheduler/trigger_plan.h"

#include <string>

#include "core/path_component.h"
#include "scheduler/interval_text.h"

namespace kel::scheduler {

namespace {

// 100 years come to 3,155,760,000 s, about 3.2e18 ns, which fits a signed 64-bit count (about
// 9.2e18).
constexpr double kLongestPauseSeconds = 100.0 * 365.25 * 86'400;

Result<TriggerPlan> repeat_after_pause(const std::string& schedule) {
  auto seconds = parse_interval(schedule);
  if (!seconds) return Err(seconds.error());
  return TriggerPlan(RepeatAfterPause{pause_duration(seconds.value())});
}

}  // namespace

std::chrono::nanoseconds pause_duration(double seconds) {
  // The cap must precede the cast: converting a double too large for the integer count is
  // undefined.
  if (seconds >= kLongestPauseSeconds) seconds = kLongestPauseSeconds;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

Result<TriggerPlan> plan_trigger(const Task& task) {
  switch (task.trigger) {
    case TaskTrigger::once:
    case TaskTrigger::manual:
      return TriggerPlan(RunOnce{});
    case TaskTrigger::interval:
      return repeat_after_pause(task.schedule);
    case TaskTrigger::cron: {
      if (!is_cron_expression(task.schedule)) return repeat_after_pause(task.schedule);
      auto cron = parse_cron(task.schedule);
      if (!cron) return Err("invalid cron schedule '" + task.schedule + "': " + cron.error());
      return TriggerPlan(RepeatOnCron{cron.value()});
    }
    case TaskTrigger::file_watch:
      if (task.watch_path.empty())
        return Err(std::string("file_watch task has an empty watch_path"));
      if (auto refused = core::nul_in_path_error(task.watch_path)) return Err(std::move(*refused));
      return TriggerPlan(RunOnFileChange{task.watch_path});
  }
  // A trigger value that matches no case ends up here as a single run.
  return TriggerPlan(RunOnce{});
}

}  // namespace kel::scheduler
