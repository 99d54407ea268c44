// The task store: a directory of task files, one `<id>.json` per task.
//
// - `task_new`: a fresh task (manual trigger, pending, enabled, 10 turns, a
//   new 10-character id, created now by the installed clock).
// - `task_store_dir`: `$HOME/.kel/tasks`; without `HOME` the home of
//   `core::home_directory()`. A `HOME` that is set but empty gives the
//   relative `.kel/tasks`. Nothing on disk is touched.
// - `task_store_list`: every readable task file of the directory, oldest
//   `created_at` first (a stable sort, so equal instants keep the order in
//   which the directory yields them). Only names ending in ".json" count;
//   unreadable or unparsable files are skipped silently. Never fails.
// - `task_store_save`: creates the directory and its parents, then writes the
//   task, indented by two spaces, atomically over `<id>.json`. An id that is
//   not a single path component is refused before anything is created, so a
//   task file never lands outside the directory. Below the private fallback
//   home the home is claimed first (see core/user_environment.h).
//
// The store keeps no state and takes no lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"
#include "formats/task_records.h"

namespace kel::scheduler {

using formats::Task;
using formats::TaskExecution;
using formats::TaskStatus;
using formats::TaskTrigger;

struct TaskStore {
  std::filesystem::path dir;
};

Task task_new(std::string name, std::string prompt);

std::filesystem::path task_store_dir();
TaskStore task_store_new(std::filesystem::path dir);

std::vector<Task> task_store_list(const TaskStore& store);
Result<std::filesystem::path> task_store_save(const TaskStore& store, const Task& task);

}  // namespace kel::scheduler
