// scheduler: the task scheduler. Tasks are kept as files (task_store.h), run by their trigger
// plan (trigger_plan.h, trigger_loop.h: once, after a pause, on a cron schedule, on a file's
// change) through the agent runner (task_executor.h); dream_task.h keeps the hourly memory
// consolidation task.
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   scheduler/dream_task.h
//   scheduler/task_executor.h
//   scheduler/trigger_loop.h
#pragma once
