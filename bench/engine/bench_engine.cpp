// Figures for the proposal model and the engine's stores: dependency levels
// and span lookup as the work grows (both should scale linearly), result
// cache hits and stores, the uncontended async lock, and the built-in file
// tools where no one else writes the file: an append of one line and an edit
// of a small file (in $TMPDIR, else /tmp; the edit flushes the file to disk).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/async/async.h"
#include "engine/agent_basics.h"
#include "engine/result_cache.h"
#include "eventlog/event_log.h"
#include "ir/dag.h"

namespace {

using namespace kel;

std::vector<ir::Action> write_chain(std::size_t n) {
  ir::Action write;
  write.type = ir::ActionType::state_write;
  write.parameters["key"] = "k";
  ir::Action read;
  read.state_dependencies = {"k"};
  std::vector<ir::Action> actions;
  for (std::size_t i = 0; i < n; ++i) actions.push_back(i % 2 == 0 ? write : read);
  return actions;
}

void BM_ExecutionLevelsOfWriteChain(benchmark::State& state) {
  const auto actions = write_chain(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ir::compute_execution_levels(actions));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExecutionLevelsOfWriteChain)->RangeMultiplier(4)->Range(64, 65536)->Complexity();

void BM_FinishSpanAmongMany(benchmark::State& state) {
  eventlog::EventLog log;
  const core::Uuid trace = core::new_uuid_v4_bytes();
  std::vector<eventlog::SpanId> ids;
  for (int i = 0; i < state.range(0); ++i)
    ids.push_back(log.start_span("action.process", trace, std::nullopt, {}));
  std::size_t i = 0;
  for (auto _ : state) log.finish_span(ids[i++ % ids.size()], eventlog::SpanStatus::ok);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FinishSpanAmongMany)->RangeMultiplier(8)->Range(8, 262144)->Complexity();

void BM_ResultCacheHit(benchmark::State& state) {
  engine::ResultCache cache;
  json::Value params = {{"path", "a.txt"}, {"limit", 10}};
  json::Value output = json::Value::object();
  output["content"] = std::string(256, 'x');
  (void)async::block_on([&]() -> async::Task<void> {
    co_await cache.set_ttl("read_file", 3600);
    co_await cache.put("read_file", params, output);
  }());
  auto body = [&]() -> async::Task<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await cache.get("read_file", params));
  };
  (void)async::block_on(body());
}
BENCHMARK(BM_ResultCacheHit);

void BM_ResultCacheStore(benchmark::State& state) {
  engine::ResultCache cache;
  auto body = [&]() -> async::Task<void> {
    co_await cache.set_ttl("calc", 3600);
    std::int64_t i = 0;
    for (auto _ : state) {
      json::Value params = json::Value::object();
      params["n"] = i++ % 1024;
      co_await cache.put("calc", std::move(params), 1);
    }
  };
  (void)async::block_on(body());
}
BENCHMARK(BM_ResultCacheStore);

void BM_UncontendedAsyncLock(benchmark::State& state) {
  async::Mutex mutex;
  auto body = [&]() -> async::Task<void> {
    for (auto _ : state) {
      auto guard = co_await mutex.lock();
      benchmark::DoNotOptimize(guard);
    }
  };
  (void)async::block_on(body());
}
BENCHMARK(BM_UncontendedAsyncLock);

// A fresh directory in the temporary directory, removed with everything in it.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

void BM_WriteFileAppendLine(benchmark::State& state) {
  ScratchDir dir;
  const ir::Map parameters = {{"path", (dir.path / "log.txt").string()},
                              {"content", "one line of the log\n"},
                              {"append", true}};
  for (auto _ : state) {
    if (!engine::run_write_file_tool(parameters).ok()) state.SkipWithError("append failed");
  }
}
BENCHMARK(BM_WriteFileAppendLine);

// Edits one line of a file of 100 lines, back and forth.
void BM_EditFileSmall(benchmark::State& state) {
  ScratchDir dir;
  const std::string path = (dir.path / "notes.txt").string();
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + " of the notes\n";
  text += "state A\n";
  (void)engine::run_write_file_tool({{"path", path}, {"content", text}});
  const ir::Map forth = {{"path", path}, {"old_text", "state A"}, {"new_text", "state B"}};
  const ir::Map back = {{"path", path}, {"old_text", "state B"}, {"new_text", "state A"}};
  bool there = true;
  for (auto _ : state) {
    if (!engine::run_edit_file_tool(there ? forth : back).ok()) state.SkipWithError("edit failed");
    there = !there;
  }
}
BENCHMARK(BM_EditFileSmall);

}  // namespace

BENCHMARK_MAIN();
