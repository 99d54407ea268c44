/*
 * Builds tasks from plain arguments by passing a Task by value through small steps, each of which
 * sets its own part and hands the task on. The same steps serve a task that is only turned into
 * JSON and the hourly task that is saved in the store. Seeding the hourly task lists the store
 * first and saves only when no listed name matches.
 */
#include "scheduler/dream_task.h"

#include <algorithm>

#include "core/trace.h"

namespace kel::scheduler {

namespace {
constexpr std::string_view kDreamTarget = "kel_scheduler::dream";
}

TaskTrigger trigger_from_text(std::string_view text) {
  if (text == "once") return TaskTrigger::once;
  if (text == "cron") return TaskTrigger::cron;
  if (text == "interval") return TaskTrigger::interval;
  if (text == "file_watch") return TaskTrigger::file_watch;
  return TaskTrigger::manual;
}

Task task_with_trigger(Task task, TaskTrigger trigger, std::string schedule) {
  task.trigger = trigger;
  task.schedule = std::move(schedule);
  return task;
}

Task task_with_system_prompt(Task task, std::string system_prompt) {
  task.system_prompt = std::move(system_prompt);
  return task;
}

Result<std::string> create_task_json(std::string name, std::string prompt,
                                     const std::optional<std::string>& trigger,
                                     const std::optional<std::string>& schedule,
                                     const std::optional<std::string>& system_prompt) {
  Task task = task_new(std::move(name), std::move(prompt));
  if (trigger) {
    // The schedule text is kept as given and not parsed here, so a malformed interval or cron text
    // gives no error at this point.
    task = task_with_trigger(std::move(task), trigger_from_text(*trigger), schedule.value_or(""));
  }
  if (system_prompt) task = task_with_system_prompt(std::move(task), *system_prompt);
  return formats::write_task_json(task);
}

Result<bool> ensure_dream_task(const TaskStore& store) {
  const auto tasks = task_store_list(store);
  // Compares names because task_new gives a new id on each call. A listed task counts even when it
  // is disabled or its schedule was edited, so such changes are not overwritten.
  if (std::any_of(tasks.begin(), tasks.end(),
                  [](const Task& task) { return task.name == kDreamTaskName; })) {
    return false;
  }
  Task dream = task_with_trigger(task_new(std::string(kDreamTaskName), "memory.consolidate"),
                                 TaskTrigger::interval, "1h");
  auto saved = task_store_save(store, dream);
  if (!saved) {
    core::trace_event(core::TraceLevel::warn, kDreamTarget,
                      "failed to create dream task: " + saved.error());
    // The event above has already copied the error text, so the error can be moved out only now.
    return Err(std::move(saved).error());
  }
  core::trace_event(core::TraceLevel::info, kDreamTarget, "created dream task (1h interval)",
                    {{"path", saved.value().string()}});
  return true;
}

}  // namespace kel::scheduler
