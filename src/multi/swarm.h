// The swarm: several agents on one task, in one of three modes, condensed
// into one final summary.
//
// - parallel: every agent runs as a task of its own on the worker threads,
//   with no limit on how many at once; outputs come back in agent order
//   whatever order the runs finish in.
// - sequential: one agent after another inside the caller's task; each after
//   the first is given the task followed by "\n\nPrior agents' findings:\n"
//   and a line per usable earlier output (answers cut to 300 bytes).
// - debate: a parallel answer round, then a parallel round of critique agents
//   ("{name}_critique", whose system prompt quotes the other agents' answers);
//   the outputs are both rounds', 2N of them.
//
// Every agent run gets a runtime of its own on the call's context, with its
// tools registered by name. Every output a runner returns is recorded as the
// state entry "agent.{name}.answer" (the output's own name, source
// "swarm.{name}"). A failed run becomes a failed output (error display, or
// "join error: " for a spawned run that threw) and the swarm goes on; no path
// yields an error. When the swarm returns, every agent run has finished.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/result.h"
#include "formats/agent_spec.h"
#include "formats/multi_agent_results.h"
#include "multi/agent_runner.h"

namespace kel::multi {

struct SwarmSpec {
  std::vector<formats::AgentSpec> agents;
  std::optional<formats::AgentSpec> synthesizer;
  formats::SwarmMode mode = formats::SwarmMode::parallel;
};

SwarmSpec with_synthesizer(SwarmSpec spec, formats::AgentSpec synthesizer);

using SwarmRun = Result<formats::SwarmResult, MultiAgentError>;

async::Task<SwarmRun> swarm_run(const SwarmSpec& spec, const std::string& task,
                                const SharedAgentRunner& runner, const AgentContext& context);

// The final summary: "[no agent produced an answer]" without a usable output;
// the one usable answer as it stands; else the synthesizer's answer (its
// prompt quotes each usable answer cut to 500 bytes) or, without one or when
// its call fails, the sections "## {name}\n{answer}" joined with "\n\n".
async::Task<std::string> synthesize_swarm_answer(const SwarmSpec& spec, const std::string& task,
                                                 const std::vector<formats::AgentOutput>& outputs,
                                                 AgentRunnerFn& runner,
                                                 const AgentContext& context);

}  // namespace kel::multi
