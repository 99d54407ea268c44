// Memory-engine benchmarks: a Full and a Fast context over 10,000 facts
// (one subject each; target: Full under 10 ms), personalized PageRank on a
// generated graph of 100,000 edges, and the memory file of 100,000 facts: its
// text, and reading, parsing and loading it (bench_memgine.py compares the
// round trip with Python's json). Facts are listed once per engine, so each
// iteration forgets what the previous one listed (outside the timing).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "memgine/crafted_memory.h"
#include "memgine/memory_file.h"
#include "memgine/pagerank.h"

namespace {

using namespace kel::memgine;

// memory_of draws from this table with a literal modulus of 18, the number of words here, so the
// two must change together.
const char* const kWords[] = {"deploy", "database", "error",  "cache", "config", "request",
                              "token",  "memory",   "parser", "route", "server", "client",
                              "retry",  "budget",   "plan",   "trip",  "price",  "total"};

// Advances the caller's state by one linear congruential step, wrapping modulo 2^64, and returns
// its upper 31 bits, because the low bits of such a generator repeat with short periods. Callers
// start from fixed seeds, so each run gets the same data.
std::uint64_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state >> 33;
}

// Each value is eight drawn words followed by the fact's index, so no two facts share a key, a
// subject or a value, and the timestamps rise with the index.
Memgine memory_of(std::size_t facts) {
  Memgine m = memgine_new();
  std::uint64_t state = 7;
  for (std::size_t i = 0; i < facts; ++i) {
    std::string value;
    for (int w = 0; w < 8; ++w) value += std::string(kWords[next_random(state) % 18]) + " ";
    value += std::to_string(i);
    m.ingest_fact("f" + std::to_string(i), "subject" + std::to_string(i), value, "user", "peer",
                  kel::core::Timestamp{static_cast<std::int64_t>(i), 0}, "global", std::nullopt, {},
                  false);
  }
  return m;
}

// The engine is built before the loop, so ingestion is not timed and the iterations all query the
// same facts.
void run_context(benchmark::State& state, ContextMode mode) {
  Memgine m = memory_of(10000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        m.build_context("why does the deploy hit a database error", 32768, mode));
    state.PauseTiming();
    m.context_included.clear();
    state.ResumeTiming();
  }
}

void BM_BuildContextFull(benchmark::State& state) {
  run_context(state, ContextMode::Full);
}
void BM_BuildContextFast(benchmark::State& state) {
  run_context(state, ContextMode::Fast);
}

void BM_Pagerank100kEdges(benchmark::State& state) {
  Memgine m = memgine_new();
  const std::size_t nodes = 20000;
  // Nodes go in before edges, since the endpoints below are drawn as indices from 0 to 19999.
  for (std::size_t i = 0; i < nodes; ++i) insert_crafted_node(m, MemoryNode{});
  std::uint64_t seed = 11;
  const EdgeKind kinds[] = {EdgeKind::DependsOn, EdgeKind::RelatedTo, EdgeKind::Supersedes,
                            EdgeKind::Next, EdgeKind::HasTrigger};
  for (std::size_t e = 0; e < 100000; ++e) {
    auto from = static_cast<NodeIndex>(next_random(seed) % nodes);
    auto to = static_cast<NodeIndex>(next_random(seed) % nodes);
    // Kind and weight cycle independently, with periods 5 and 3: edge 7 gets kinds[2], Supersedes,
    // and weight 0.5 + 1 * 0.25 = 0.75. Endpoints are drawn separately, so self-loops and parallel
    // edges can occur.
    insert_crafted_edge(m, from, to, kinds[e % 5], 0.5f + static_cast<float>(e % 3) * 0.25f);
  }
  // Paired by position with the weights below, so both lists need the same length; each index must
  // stay below the node count.
  std::vector<NodeIndex> seeds = {3, 9, 77, 1500, 19999};
  std::vector<float> weights = {1.0f, 0.8f, 0.6f, 0.4f, 0.2f};
  for (auto _ : state)
    benchmark::DoNotOptimize(personalized_pagerank(m.graph, seeds, weights, 0.5f, 50, true));
}

// The facts of bench_memgine.py's memory file.
Memgine file_memory() {
  Memgine m = memgine_new();
  for (std::size_t i = 0; i < 100000; ++i)
    m.ingest_fact("py-" + std::to_string(i), "subject " + std::to_string(i),
                  "the body of fact number " + std::to_string(i), "user", "peer",
                  kel::core::Timestamp{0, 0}, "global", std::nullopt, {}, false);
  return m;
}

void BM_MemoryFileText100k(benchmark::State& state) {
  Memgine m = file_memory();
  for (auto _ : state) benchmark::DoNotOptimize(memory_file_text(m));
}

void BM_MemoryFileParseAndLoad100k(benchmark::State& state) {
  // Serialized once before the loop, so the timing covers only parsing and loading.
  const std::string text = memory_file_text(file_memory());
  for (auto _ : state) {
    Memgine loaded = memgine_new();
    auto views = parse_memory_entry_views(text);
    benchmark::DoNotOptimize(load_memory_entry_views(loaded, views->entries));
    state.PauseTiming();
    // Without this assignment the loaded facts would be destroyed at the end of the iteration,
    // after the clock has resumed.
    loaded = Memgine();  // freed outside the timing
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BuildContextFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildContextFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pagerank100kEdges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryFileText100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryFileParseAndLoad100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
