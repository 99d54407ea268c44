/*
 * Wraps the replanning loop in an optional trace span and passes the loop's result through
 * unchanged.
 */
#include "engine/engine_runtime.h"

#include <optional>

#include "core/trace.h"
#include "engine/replanning.h"

namespace kel::engine {

async::Task<formats::ProposalResult> engine_execute_proposal(const Runtime& runtime,
                                                             const ir::ActionProposal& proposal) {
  // Kept in the coroutine's frame so that the span lasts across every suspension of the awaited
  // run; with tracing off it stays empty.
  std::optional<core::TraceSpan> span;
  if (core::tracing_enabled()) {
    span.emplace(core::TraceLevel::info, "kel_engine::executor", "proposal.execute",
                 core::TraceFieldArgs{{"proposal_id", proposal.id},
                                      {"action_count", proposal.actions.size()}});
  }
  co_return co_await execute_proposal_with_replan(runtime, proposal);
}

}  // namespace kel::engine
