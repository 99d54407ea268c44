// The vote: the voters answer at once (a parallel swarm) and one answer is
// settled on.
//
// Counted votes are the outputs without an error and with a non-empty answer
// (white space alone counts). `votes` holds every voter's output, counted or
// not. Nothing counted: empty winner, ratio 0, no synthesizer call. With a
// synthesizer, its answer is the winner (whatever it holds) on a prompt that
// quotes each counted vote cut to 200 bytes; if its call fails the winner is
// the first counted answer; the ratio is 1.0 either way. Without one, answers
// are keyed by trimming Unicode white space and lower-casing; the most frequent
// key wins (ties are broken by the count map's order, which need not follow
// the voters' order), the winner is the first counted answer with that key as written, and
// the ratio is its count over the counted votes.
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

struct VoteSpec {
  std::vector<formats::AgentSpec> agents;
  std::optional<formats::AgentSpec> synthesizer;
};

VoteSpec with_synthesizer(VoteSpec spec, formats::AgentSpec synthesizer);

async::Task<Result<formats::VoteResult, MultiAgentError>> run_vote_pattern(
    const VoteSpec& spec, const std::string& task, const SharedAgentRunner& runner,
    const AgentContext& context);

}  // namespace kel::multi
