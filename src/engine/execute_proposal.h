// The engine's public entry for running a proposal: `engine_execute_proposal`
// is the run with replanning (replanning.h) inside the diagnostic span
// "proposal.execute" (fields proposal_id and action_count, opened only when
// tracing is on).
//
// Never fails: every problem is an action's result or an event, as the
// executor (proposal_executor.h) and the replanning loop say.
#pragma once

#include "core/async/async.h"
#include "engine/engine_runtime.h"
#include "formats/execution_results.h"
#include "ir/actions.h"

namespace kel::engine {

async::Task<formats::ProposalResult> engine_execute_proposal(const Runtime& runtime,
                                                             const ir::ActionProposal& proposal);

}  // namespace kel::engine
