// The trace event of one action result, as trajectories and the learning
// hooks record it: kind from the status ("action_succeeded", ...,
// "unknown"), the action id, the tool of the first action with that id, data
// {"error": ...} when the result has an error (else {}), the duration, and
// the reward (1.0 succeeded; 0.0 rejected or failed; none otherwise).
// Thread safety: pure.
#pragma once

#include "formats/execution_results.h"
#include "formats/trace_event.h"
#include "ir/actions.h"

namespace kel::engine {

formats::TraceEvent trace_event_of(const formats::ActionResult& result,
                                   const ir::ActionProposal& proposal);

}  // namespace kel::engine
