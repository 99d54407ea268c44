// The executor: execute_proposal_once runs one proposal once, level by level
// (its public entry, with replanning around it, is `engine_execute_proposal`
// in engine_runtime.h).
//
// Opens the proposal span "proposal.execute", appends "proposal_received",
// rejects every action when the proposal holds more actions than the
// capability limit allows, and otherwise walks the dependency levels: a level
// of two or more actions none of which aborts runs its actions interleaved on
// the caller's task (run_concurrent_level); any other level runs them one by
// one, checking the cost budget before each. After an aborting failure the
// rest is skipped and the run's own state changes are rolled back. Results
// come back in proposal order with their cost; when learning is on, the run
// is handed to the memory engine.
//
// Soundness: the rollback undoes only the writes of this proposal's actions
// since its start, so writes made meanwhile by other writers of a shared
// store survive; the proposal span is finished on every return (error on
// the capability rejection); running counters saturate.
//
// Never fails: every problem is an action's result or an event. Spawns no
// task or thread. Holds no lock while an action runs. A run abandoned by a
// check racing it (Ctrl-C's, which needs no action to wait) ends between two
// actions (async::yield_if_due, and the turns a level's join gives) or
// between two files of a built-in tool's walk; what ran stays done, its
// events and state changes recorded, and no action not yet begun runs.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/async/async.h"
#include "engine/action_execution.h"
#include "engine/engine_runtime.h"
#include "formats/execution_results.h"
#include "ir/actions.h"

namespace kel::engine {

// Action id -> the values of the keys it touched just before it ran; filled
// only when the runtime records trajectories, the one reader of it.
using StatesBefore = std::unordered_map<std::string, ir::Map>;

struct ProposalRun {
  formats::ProposalResult result;
  StatesBefore states_before;
};

async::Task<ProposalRun> execute_proposal_once(const Runtime& runtime,
                                               const ir::ActionProposal& proposal);

// Runs the actions of one level together on the current task and returns
// their outcomes in level order, whatever order they finish in.
async::Task<std::vector<ActionOutcome>> run_concurrent_level(
    const Runtime& runtime, const RunContext& run, const std::vector<const ir::Action*>& actions);

}  // namespace kel::engine
