/*
 * Keeps tasks as JSON files, with the directory itself as the only state. Listing reads the files
 * afresh on each call and drops those it cannot use, while saving reports each failure to the
 * caller. A save checks the id, claims the fallback home if needed, creates the directory and then
 * writes, in that order.
 */
#include "scheduler/task_store.h"

#include <algorithm>
#include <system_error>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/path_component.h"
#include "core/quoted_input.h"
#include "core/time.h"
#include "core/user_environment.h"

namespace kel::scheduler {

namespace fs = std::filesystem;

namespace {

std::optional<Task> read_task_file(const fs::path& path) {
  auto text = read_file_if_exists(path);
  // Two tests: the first is for a failed read, the second for a file that is gone, for instance
  // deleted since it was listed.
  if (!text || !text.value()) return std::nullopt;
  auto task = formats::parse_task_json(*text.value());
  if (!task) return std::nullopt;
  return std::move(task).value();
}

// Compares whole components: "/a/b/c" lies below "/a/b", but "/a/bc" does not. Equal paths count
// as below. Nothing is resolved on disk, so symbolic links and ".." are taken as written.
bool lies_below(const fs::path& path, const fs::path& base) {
  auto [base_end, path_it] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return base_end == base.end();
}

}  // namespace

Task task_new(std::string name, std::string prompt) {
  Task task;
  task.id = core::new_task_id();
  task.name = std::move(name);
  task.prompt = std::move(prompt);
  task.trigger = TaskTrigger::manual;
  task.max_turns = 10;
  task.status = TaskStatus::pending;
  task.created_at = core::now_utc();
  task.enabled = true;
  return task;
}

fs::path task_store_dir() {
  return core::home_directory() / ".kel" / "tasks";
}

TaskStore task_store_new(fs::path dir) {
  return TaskStore{std::move(dir)};
}

std::vector<Task> task_store_list(const TaskStore& store) {
  std::vector<Task> tasks;
  std::error_code ec;
  fs::directory_iterator entries(store.dir, ec);
  if (ec) return tasks;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed increment also moves the iterator to the end; the tasks read so far are still
    // returned.
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    if (auto task = read_task_file(path)) tasks.push_back(std::move(*task));
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task& a, const Task& b) { return a.created_at < b.created_at; });
  return tasks;
}

Result<fs::path> task_store_save(const TaskStore& store, const Task& task) {
  auto path = core::child_path(store.dir, task.id + ".json");
  // The id is checked as well as the joined name, because the ending can hide a bad id: ".."
  // becomes "...json", an ordinary file name.
  if (!path || !core::is_single_path_component(task.id)) {
    return Err("refusing task id '" + core::quoted_input(task.id) +
               "': it must be a single path component");
  }
  // Must come before create_directories, which would otherwise create a missing fallback home
  // itself as one of the parents.
  if (lies_below(store.dir, core::fallback_home_directory())) {
    if (auto claimed = core::claim_fallback_home(); !claimed) return Err(claimed.error());
  }
  std::error_code ec;
  fs::create_directories(store.dir, ec);
  if (ec) return Err("create " + store.dir.string() + ": " + ec.message());
  if (auto written = write_file_atomically(*path, json::write_pretty(task)); !written) {
    return Err(written.error());
  }
  return *path;
}

}  // namespace kel::scheduler
