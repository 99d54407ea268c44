// Fuzz target of the task files: the input is one task file in an otherwise empty task
// directory. Listing the directory never crashes, aborts or hangs; a task that reads is saved
// under its own id, and then lists again as the same task (an id that is no single path
// component is refused, and nothing is written outside the directory).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/json/reader.h"
#include "scheduler/task_store.h"
#include "scratch_dir.h"

using namespace kel::scheduler;

namespace {

std::size_t entry_count(const std::filesystem::path& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kel::fuzz::clear_scratch_dir();
  const auto store_dir = kel::fuzz::scratch_dir() / "tasks";
  const TaskStore store = task_store_new(store_dir);
  std::filesystem::create_directory(store_dir);
  std::ofstream(store_dir / "input.json", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));

  auto tasks = task_store_list(store);
  if (tasks.empty()) return 0;
  if (tasks.size() != 1) __builtin_trap();
  const std::string written = kel::json::write_pretty(tasks[0]);
  std::filesystem::remove(store_dir / "input.json");
  if (!task_store_save(store, tasks[0])) return 0;
  auto again = task_store_list(store);
  if (again.size() != 1 || kel::json::write_pretty(again[0]) != written) __builtin_trap();
  // The task's own file is all the directory holds, and the directory all the scratch holds.
  if (entry_count(store_dir) != 1 || entry_count(kel::fuzz::scratch_dir()) != 1) __builtin_trap();
  return 0;
}
