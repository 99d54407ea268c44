// run_learning_hooks: hands a finished run to the memory engine.
//
// Distils skills from the run's trace events, ingests them and appends
// "skill_distilled"; then, for every domain whose skills keep failing,
// evolves new skills from the run's rejected and failed steps and appends
// "evolution_triggered" for each domain that received some. Does nothing
// without a memory engine. Never fails.
//
// Locks: the memory engine, then the event log (held through the evolution
// loop, so the events of one run stand together).
#pragma once

#include <vector>

#include "core/async/async.h"
#include "engine/engine_runtime.h"
#include "formats/execution_results.h"
#include "formats/trace_event.h"
#include "ir/actions.h"

namespace kel::engine {

// One trace event per result, in order: kind, action id, tool, data with the
// error and the output, duration and reward.
std::vector<formats::TraceEvent> learning_trace_events(
    const std::vector<formats::ActionResult>& results, const ir::ActionProposal& proposal);

async::Task<void> run_learning_hooks(const Runtime& runtime, const ir::ActionProposal& proposal,
                                     const std::vector<formats::ActionResult>& results);

}  // namespace kel::engine
