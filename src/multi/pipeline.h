// The pipeline: stages run one after another on one task, as a sequential
// swarm without a synthesizer (each stage sees the usable answers of the
// stages before it). `stages` holds every stage's output in stage order; the
// final answer is the last stage's answer when that output is usable, else
// empty text; an earlier stage's answer never stands in for it. The stages
// are moved into the run (the caller hands over its list).
#pragma once

#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/result.h"
#include "formats/agent_spec.h"
#include "formats/multi_agent_results.h"
#include "multi/agent_runner.h"

namespace kel::multi {

async::Task<Result<formats::PipelineResult, MultiAgentError>> run_pipeline_pattern(
    std::vector<formats::AgentSpec>&& stages, const std::string& task,
    const SharedAgentRunner& runner, const AgentContext& context);

}  // namespace kel::multi
