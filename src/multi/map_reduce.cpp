#include "multi/map_reduce.h"

#include <memory>
#include <utility>

#include "core/trace.h"
#include "multi/pattern_support.h"

namespace kel::multi {

namespace {

using formats::AgentOutput;
using formats::AgentSpec;

constexpr std::size_t kReducerLineLimit = 300;

struct MapperJob {
  AgentSpec spec;
  std::string task;
  engine::Runtime runtime;
  SharedMailbox mailbox;
  std::shared_ptr<async::Semaphore> permits;
  SharedAgentRunner runner;
};

// Holds a permit from before the runner call until its task has been released.
async::Task<AgentRunResult> run_mapper_task(MapperJob job) {
  async::Semaphore::Permit permit = co_await job.permits->acquire();
  AgentRunResult outcome = co_await job.runner->run(job.spec, job.task, job.runtime, *job.mailbox);
  permit.release();
  co_return outcome;
}

AgentOutput collected_output(Result<AgentRunResult> joined, const std::string& name) {
  if (!joined) return failed_output("unknown", "join error: " + joined.error());
  AgentRunResult& run = joined.value();
  if (!run) return failed_output(name, format_multi_agent_error(run.error()));
  return std::move(run).value();
}

}  // namespace

async::Task<Result<formats::MapReduceResult, MultiAgentError>> run_map_reduce_pattern(
    const MapReduceSpec& spec, const std::string& task, const std::vector<std::string>& items,
    const SharedAgentRunner& runner, const AgentContext& context) {
  core::TraceSpan span(core::TraceLevel::info, "kel_multi::patterns::map_reduce",
                       "multi.map_reduce");
  auto permits = std::make_shared<async::Semaphore>(spec.max_concurrent);
  // Made before the runs allocate theirs, the outputs' room reuses memory that
  // earlier calls gave back instead of faulting in fresh pages.
  formats::MapReduceResult result{task, {}, {}};
  result.map_outputs.reserve(items.size());
  std::vector<std::string> names;
  std::vector<async::JoinHandle<AgentRunResult>> handles;
  names.reserve(items.size());
  handles.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    MapperJob job{spec.mapper, task + "\n\nProcess this item: " + items[i],
                  nullptr,     new_agent_mailbox(),
                  permits,     runner};
    job.spec.name = spec.mapper.name + "_" + std::to_string(i);
    job.runtime = co_await agent_runtime_for(context, *runner, job.spec);
    names.push_back(job.spec.name);
    handles.push_back(async::spawn(run_mapper_task(std::move(job))));
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    Result<AgentRunResult> joined = co_await handles[i].join();
    result.map_outputs.push_back(collected_output(std::move(joined), names[i]));
  }

  const std::string prompt =
      "Original task: " + task + "\n\nResults from " + std::to_string(result.map_outputs.size()) +
      " sub-agents:\n" +
      quoted_answer_lines(result.map_outputs, kReducerLineLimit, LineStyle::bracketed) +
      "\n\nCombine these into a single coherent result.";
  AgentRunResult reduced = co_await run_single_agent(*runner, spec.reducer, prompt, context);
  if (reduced) result.reduced_answer = std::move(reduced->answer);
  co_return result;
}

}  // namespace kel::multi
