// scheduler_timing list <dir> <runs> | hash <file> <runs>: prints the best
// milliseconds of one task_store_list over a directory of task files, or of
// one hash_file_contents of a file, for bench_scheduler.py to compare with
// json.load and cat in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scheduler/file_watch.h"
#include "scheduler/task_store.h"

namespace {

template <class F>
double best_ms(int runs, F&& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kel::scheduler;
  if (argc != 4) {
    std::fprintf(stderr, "usage: scheduler_timing list <dir> <runs> | hash <file> <runs>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  const int runs = std::atoi(argv[3]);
  std::size_t seen = 0;
  double ms = 0;
  if (mode == "list") {
    const TaskStore store = task_store_new(path);
    ms = best_ms(runs, [&] { seen = task_store_list(store).size(); });
  } else if (mode == "hash") {
    ms = best_ms(runs, [&] { seen = hash_file_contents(path).has_value() ? 1 : 0; });
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("%.3f %zu\n", ms, seen);
  return 0;
}
