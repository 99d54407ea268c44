// What the trigger loop will do for a task, decided before any run.
//
// `plan_trigger` reads the task's trigger with its schedule or watch path:
// - "once" and "manual": one run;
// - "interval": a run, then the pause of `parse_interval`, repeated;
// - "cron": a five-field cron expression runs at its matching minutes in
//   UTC; any other text is read as an interval text, as for "interval";
// - "file_watch": a run each time the content of `watch_path` changes.
// It fails, before anything has run, on a pause `parse_interval` refuses, a
// cron expression with a bad field ("invalid cron schedule '{}': {}") and a
// "file_watch" task without a path ("file_watch task has an empty
// watch_path"), which could never run, or with one holding NUL (the text of
// `core::nul_in_path_error`), which would watch another file.
//
// Pauses longer than a century are held as a century: a `nanoseconds`
// duration cannot hold 2^64 seconds, and no caller can tell the difference.
#pragma once

#include <chrono>
#include <filesystem>
#include <variant>

#include "core/result.h"
#include "scheduler/cron_schedule.h"
#include "scheduler/task_store.h"

namespace kel::scheduler {

struct RunOnce {};
struct RepeatAfterPause {
  std::chrono::nanoseconds pause;
};
struct RepeatOnCron {
  CronSchedule cron;
};
struct RunOnFileChange {
  std::filesystem::path path;
};

using TriggerPlan = std::variant<RunOnce, RepeatAfterPause, RepeatOnCron, RunOnFileChange>;

Result<TriggerPlan> plan_trigger(const Task& task);

// The duration of a pause of `seconds` (finite, not negative), kept to the
// nanosecond and capped at a century.
std::chrono::nanoseconds pause_duration(double seconds);

}  // namespace kel::scheduler
