// execute_action: runs one action of a proposal and turns it into a result.
//
// In one pass: reuse of a stored idempotent result ("action_deduplicated"),
// the capability rules on the tool and the state key, validation and the
// policies (a rejection), then up to max_retries + 1 attempts for "retry"
// (one otherwise) through dispatch, each under the action's time limit, with
// a back-off of 100 ms × 2^(n−1) before the n-th retry; on success the
// expected effects are written and the state changes reported. Every outcome
// is the returned ActionResult, with the number of retries made.
//
// Soundness: the attempt count saturates (max_retries 4294967295 makes as
// many attempts as fit), the back-off saturates and each wait is clamped to
// kMaxRetryBackoff, and a time limit too far off for the clock means none.
//
// Locks: the capability and policy read locks are held across the append of
// their rejection event; the event log once for "action_succeeded" and
// "state_changed" together; no lock during a wait or a dispatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/async.h"
#include "engine/engine_runtime.h"
#include "formats/execution_results.h"
#include "ir/actions.h"

namespace kel::engine {

inline constexpr std::chrono::seconds kMaxRetryBackoff{60};
// The most milliseconds a wait or deadline may span before the clock's
// nanosecond count would overflow.
inline constexpr std::uint64_t kMostRepresentableMs =
    std::numeric_limits<std::int64_t>::max() / 1'000'000;

struct ActionOutcome {
  formats::ActionResult result;
  std::uint32_t retries = 0;
};

// Where an action's span hangs in the event log.
struct RunContext {
  std::string proposal_id;
  core::Uuid trace_id;
  core::Uuid parent_span_id;
};

// The messages joined by "; ", in order.
std::string join_messages(const std::vector<std::string>& messages);

// The wait before the attempt of index `attempt_index` (≥ 1), saturated and clamped.
std::chrono::nanoseconds retry_backoff(std::uint32_t attempt_index);
// The time limit of an attempt; none when absent or beyond what the clock holds.
std::optional<std::chrono::nanoseconds> attempt_deadline(std::optional<std::uint64_t> timeout_ms);

async::Task<ActionOutcome> execute_action(const Runtime& runtime, const ir::Action& action,
                                          const std::string& proposal_id);
// execute_action inside the action's span "action.<type>" of the event log.
async::Task<ActionOutcome> execute_action_in_span(const Runtime& runtime, const ir::Action& action,
                                                  const RunContext& run);

}  // namespace kel::engine
