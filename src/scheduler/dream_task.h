// Task creation from plain arguments, and the dream task: the hourly memory
// consolidation task "kel-dream" kept in the task store.
//
// - `create_task_json`: a new task as compact JSON. A `trigger` is matched
//   whole and case-sensitively ("once", "cron", "interval", "file_watch";
//   anything else is manual) and brings its `schedule` (empty when none);
//   without a trigger the schedule is dropped. `watch_path` stays empty.
//   Nothing is stored.
// - `ensure_dream_task`: writes the dream task (interval "1h", prompt
//   "memory.consolidate") unless a readable task named "kel-dream" is listed.
//   True when it wrote one, false when one was listed; a failed save is a
//   WARN event and the save's error (the directory or the file could not be
//   written), never a false that would read as "one existed". Events have
//   the target `kel_scheduler::dream`.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "scheduler/task_store.h"

namespace kel::scheduler {

inline constexpr std::string_view kDreamTaskName = "kel-dream";

TaskTrigger trigger_from_text(std::string_view text);
Task task_with_trigger(Task task, TaskTrigger trigger, std::string schedule);
Task task_with_system_prompt(Task task, std::string system_prompt);

Result<std::string> create_task_json(std::string name, std::string prompt,
                                     const std::optional<std::string>& trigger,
                                     const std::optional<std::string>& schedule,
                                     const std::optional<std::string>& system_prompt);

Result<bool> ensure_dream_task(const TaskStore& store);

}  // namespace kel::scheduler
