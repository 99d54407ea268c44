// Verification and ranking time against proposal size.
//
// The ordinary proposals write distinct keys, call tools with distinct
// parameters and read what earlier actions wrote, so every stage should grow
// linearly (the fitted complexity is printed). In the shared-key proposals
// every writer writes one key without declaring a dependency on it: their
// w(w-1)/2 write conflicts are part of the result, so that case grows with
// the square of the writers (and a little faster once the result outgrows
// the caches).
#include <benchmark/benchmark.h>

#include <string>

#include "formats/proposal_json.h"
#include "verify/scoring.h"
#include "verify/verifier.h"
#include "verify/verify_json.h"

namespace {

using namespace kel;

ir::Action make_action(std::size_t i, bool shared_key) {
  ir::Action a;
  a.id = "a" + std::to_string(i);
  const std::string key = shared_key ? "k" : "k" + std::to_string(i);
  switch (i % 3) {
    case 0:
      a.type = ir::ActionType::state_write;
      a.parameters = {{"key", key}, {"value", json::Value(std::uint64_t{i})}};
      break;
    case 1:
      a.type = ir::ActionType::tool_call;
      a.tool = "tool" + std::to_string(i % 7);
      a.parameters = {{"n", json::Value(std::uint64_t{i})}};
      a.expected_effects = {{key, json::Value(true)}};
      break;
    default:
      a.type = ir::ActionType::state_read;
      a.state_dependencies = {"k" + std::to_string(i - 2)};
      a.preconditions = {{"k" + std::to_string(i - 2), "exists", nullptr, ""}};
      break;
  }
  return a;
}

ir::ActionProposal make_proposal(std::size_t n, bool shared_key = false) {
  ir::ActionProposal p;
  p.id = "bench";
  for (std::size_t i = 0; i < n; ++i) p.actions.push_back(make_action(i, shared_key));
  return p;
}

verify::ToolNames tool_names() {
  verify::ToolNames names;
  for (int i = 0; i < 7; ++i) names.insert("tool" + std::to_string(i));
  return names;
}

void BM_verify(benchmark::State& state) {
  const ir::ActionProposal p = make_proposal(state.range(0));
  const verify::ToolNames names = tool_names();
  for (auto _ : state)
    benchmark::DoNotOptimize(verify::verify_with_simulation(p, std::nullopt, names, 100));
  state.SetComplexityN(state.range(0));
}

void BM_verify_json(benchmark::State& state) {
  const std::string text = formats::write_action_proposal_json(make_proposal(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(verify::verify_json(text, std::nullopt, std::nullopt, 30));
  state.SetComplexityN(state.range(0));
}

void BM_rank_four_candidates(benchmark::State& state) {
  const std::vector<ir::ActionProposal> candidates(4, make_proposal(state.range(0)));
  const verify::ScoringConfig config;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        verify::rank_proposals_by_score(config, candidates, std::nullopt, std::nullopt));
  }
  state.SetComplexityN(state.range(0));
}

void BM_verify_shared_key(benchmark::State& state) {
  const ir::ActionProposal p = make_proposal(state.range(0), true);
  for (auto _ : state)
    benchmark::DoNotOptimize(verify::verify_with_simulation(p, std::nullopt, std::nullopt, 100));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_verify)
    ->RangeMultiplier(10)
    ->Range(100, 10'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();
BENCHMARK(BM_verify_json)
    ->RangeMultiplier(10)
    ->Range(100, 10'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();
BENCHMARK(BM_rank_four_candidates)
    ->RangeMultiplier(10)
    ->Range(100, 10'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();
BENCHMARK(BM_verify_shared_key)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
