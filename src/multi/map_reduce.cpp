#include "multi/map_reduce.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/trace.h"
#include "multi/pattern_support.h"

namespace kel::multi {

namespace {

using formats::AgentOutput;
using formats::AgentSpec;

constexpr std::size_t kReducerLineLimit = 300;

// What the spawned mapper runs of one call share: each run holds it until it
// ends, so a call abandoned by its caller leaves its runs whole. A run makes
// its own spec copy, task text and mailbox on the thread it runs on, where
// they are also given back.
struct MapRound {
  MapRound(const MapReduceSpec& spec, std::string task, std::vector<std::string> items,
           SharedAgentRunner runner)
      : mapper(spec.mapper),
        task(std::move(task)),
        items(std::move(items)),
        permits(spec.max_concurrent),
        runner(std::move(runner)) {}

  AgentSpec mapper;
  std::string task;
  std::vector<std::string> items;
  async::Semaphore permits;
  SharedAgentRunner runner;
};

std::string mapper_name(const AgentSpec& mapper, std::size_t index) {
  return mapper.name + "_" + std::to_string(index);
}

// Holds a permit from before the runner call until its task has been released.
async::Task<AgentRunResult> run_mapper_task(std::shared_ptr<MapRound> round, std::size_t index,
                                            engine::Runtime runtime) {
  async::Semaphore::Permit permit = co_await round->permits.acquire();
  AgentSpec spec = round->mapper;
  spec.name = mapper_name(round->mapper, index);
  const std::string task = round->task + "\n\nProcess this item: " + round->items[index];
  const SharedMailbox mailbox = new_agent_mailbox();
  AgentRunResult outcome = co_await round->runner->run(spec, task, runtime, *mailbox);
  permit.release();
  co_return outcome;
}

AgentOutput collected_output(Result<AgentRunResult> joined, const AgentSpec& mapper,
                             std::size_t index) {
  if (!joined) return failed_output("unknown", "join error: " + joined.error());
  AgentRunResult& run = joined.value();
  if (!run) return failed_output(mapper_name(mapper, index), format_multi_agent_error(run.error()));
  return std::move(run).value();
}

}  // namespace

async::Task<Result<formats::MapReduceResult, MultiAgentError>> run_map_reduce_pattern(
    const MapReduceSpec& spec, const std::string& task, const std::vector<std::string>& items,
    const SharedAgentRunner& runner, const AgentContext& context) {
  core::TraceSpan span(core::TraceLevel::info, "kel_multi::patterns::map_reduce",
                       "multi.map_reduce");
  auto round = std::make_shared<MapRound>(spec, task, items, runner);
  // Made before the runs allocate theirs, the outputs' room reuses memory that
  // earlier calls gave back instead of faulting in fresh pages.
  formats::MapReduceResult result{task, {}, {}};
  result.map_outputs.reserve(items.size());
  std::vector<async::JoinHandle<AgentRunResult>> handles;
  handles.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    engine::Runtime runtime = co_await agent_runtime_for(context, *runner, spec.mapper);
    handles.push_back(async::spawn(run_mapper_task(round, i, std::move(runtime))));
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    Result<AgentRunResult> joined = co_await handles[i].join();
    result.map_outputs.push_back(collected_output(std::move(joined), spec.mapper, i));
  }

  const std::string prompt =
      "Original task: " + task + "\n\nResults from " + std::to_string(result.map_outputs.size()) +
      " sub-agents:\n" +
      quoted_answer_lines(result.map_outputs, kReducerLineLimit, LineStyle::bracketed) +
      "\n\nCombine these into a single coherent result.";
  AgentRunResult reduced = co_await run_single_agent(*runner, spec.reducer, prompt, context);
  // An empty reduced answer must mean the reducer answered "", never that it failed.
  if (!reduced) co_return Err(std::move(reduced).error());
  result.reduced_answer = std::move(reduced->answer);
  co_return result;
}

}  // namespace kel::multi
