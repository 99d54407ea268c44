// dispatch_action: one attempt of one action.
//
// State writes, reads and assertions run against the runtime's state store.
// A tool call is answered from the result cache when a live entry exists;
// otherwise it waits for a token of the tool's rate limit and goes by its
// exact name to the memory engine ("memory.consolidate"), to the inference
// tools (when attached), to the tool callback (when installed) and, when the
// callback declines with "unknown tool…" or none is installed, to the
// built-in tools; a successful output of those is stored in the cache. The
// built-in tools block their thread: they run where the task may block, or
// on the blocking pool under a limit that can end a wait (one above zero), so
// that the time-out abandons them; the callback is told the same
// (ToolCallOrigin) and runs its own blocking code by that rule. A zero limit
// ends no call that is already running, so under it blocking work runs in
// place whole, never waiting. Without a limit a built-in tool runs in place
// with a cancellation point (async::yield_if_due) between the files of its
// walk, where a check racing the call (Ctrl-C's) may end it. A walk on the
// pool whose dispatch was abandoned stops at its next file.
//
// Never throws: every failure is the returned error text. Appends no event
// but "consolidated"; writes no state key but through "state_write". Holds at
// most one runtime lock at a time, and none while a callback, a built-in
// tool or the inference tools run or while a rate-limit wait sleeps. The
// caller may abandon it at any suspension point (a time-out): the locks it
// holds are released, and what it already did stays done.
#pragma once

#include "core/async/async.h"
#include "core/json/value.h"
#include "core/result.h"
#include "engine/engine_runtime.h"
#include "ir/actions.h"

namespace kel::engine {

// What the attempt's time limit allows the dispatch's blocking work.
enum class AttemptLimit {
  none,            // no limit: in place, with cancellation points
  zero,            // a zero limit: in place, never waiting
  can_end_a_wait,  // a limit above zero: on the blocking pool
};

async::Task<Result<json::Value>> dispatch_action(const Runtime& runtime, const ir::Action& action,
                                                 AttemptLimit limit = AttemptLimit::none);

}  // namespace kel::engine
