/*
 * Runs the stages as a sequential swarm and reshapes its result: the outputs become the stages,
 * and the swarm's own summary is dropped.
 */
#include "multi/pipeline.h"

#include <utility>

#include "core/trace.h"
#include "multi/pattern_support.h"
#include "multi/swarm.h"

namespace kel::multi {

async::Task<Result<formats::PipelineResult, MultiAgentError>> run_pipeline_pattern(
    std::vector<formats::AgentSpec>&& stages, const std::string& task,
    const SharedAgentRunner& runner, const AgentContext& context) {
  core::TraceSpan span(core::TraceLevel::info, "kel_multi::patterns::pipeline", "multi.pipeline");
  const SwarmSpec spec{std::move(stages), std::nullopt, formats::SwarmMode::sequential};
  SwarmRun run = co_await swarm_run(spec, task, runner, context);
  if (!run) {
    // Converted before co_return: inside the promise g++ 12 at -O3 takes the
    // moved-from error for uninitialised (-Wmaybe-uninitialized).
    Result<formats::PipelineResult, MultiAgentError> failed = Err(std::move(run).error());
    co_return std::move(failed);
  }
  formats::PipelineResult result{task, std::move(run->outputs), {}};
  // The check reads `result.stages` because the outputs were moved there. If the second of two
  // stages fails, both outputs are kept and the final answer stays empty, as it does for no
  // stages.
  if (!result.stages.empty() && is_usable(result.stages.back()))
    result.final_answer = result.stages.back().answer;
  co_return result;
}

}  // namespace kel::multi
