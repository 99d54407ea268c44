// Map-reduce: one mapper run per item, then one reducer run over the mapper
// answers.
//
// Item i runs a copy of the mapper named "{mapper}_{i}" on
// "{task}\n\nProcess this item: {item}", with a runtime of its own (the
// mapper's tools registered by name) and a mailbox of its own. Every item's
// run is spawned on the worker threads before any is collected, and a FIFO
// semaphore of `max_concurrent` permits keeps at most that many inside the
// runner at once. `map_outputs` holds one output per item in item order,
// failures included ("join error: " and the name "unknown" for a run that
// threw). The reducer always runs, on a prompt that counts every map output
// and quotes the usable ones ("- [{name}] {answer}", answers cut to 300
// bytes); its answer is the reduced answer. The reducer's own runner error,
// once the mappers have all ended, is the pattern's error, unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/result.h"
#include "formats/agent_spec.h"
#include "formats/multi_agent_results.h"
#include "multi/agent_runner.h"

namespace kel::multi {

struct MapReduceSpec {
  static constexpr std::size_t kDefaultMaxConcurrent = 5;
  formats::AgentSpec mapper;
  formats::AgentSpec reducer;
  std::size_t max_concurrent = kDefaultMaxConcurrent;
};

async::Task<Result<formats::MapReduceResult, MultiAgentError>> run_map_reduce_pattern(
    const MapReduceSpec& spec, const std::string& task, const std::vector<std::string>& items,
    const SharedAgentRunner& runner, const AgentContext& context);

}  // namespace kel::multi
