// The replanning loop around the executor.
//
// `execute_proposal_with_replan` runs a proposal once; when actions failed,
// replanning is enabled (`max_replans` > 0) and a replan callback is
// attached, it asks the callback for a replacement, verifies it when the
// settings say so (when a verifier is attached), and runs again, at most
// `max_replans` times. Finally it records the trajectory and returns the
// last execution's result. Replanning events carry no action id and the id of
// the caller's proposal, also after a replacement took its place.
//
// Soundness: the delay before each replan is clamped to what the timers hold.
// Never fails. Holds no engine lock while the callback or the verifier runs.
#pragma once

#include <string>
#include <vector>

#include "core/async/async.h"
#include "engine/engine_runtime.h"
#include "engine/proposal_executor.h"
#include "formats/execution_results.h"
#include "ir/actions.h"

namespace kel::engine {

// The failure context of the last execution (snapshot taken now).
ReplanContext build_replan_context(const EngineRuntime& runtime,
                                   const formats::ProposalResult& last,
                                   const ir::ActionProposal& current,
                                   const ir::ActionProposal& caller, std::uint32_t attempt,
                                   std::uint32_t max_replans);

async::Task<formats::ProposalResult> execute_proposal_with_replan(
    const Runtime& runtime, const ir::ActionProposal& proposal);

}  // namespace kel::engine
