/*
 * Closes a generation attempt in two steps, first in the shared outcome tracker under its write
 * lock and then in the model's circuit breaker once that lock is released. Success and failure
 * both get their trace from trace_of, so a trace started there is also closed under the same hold
 * of the lock.
 */
#include "inference/engine/attempt_records.h"

#include "inference/engine/request_helpers.h"

namespace kel::inference {

namespace {

// The attempt's own trace, opened now unless it was opened beforehand; the caller holds the
// tracker's write lock.
std::string trace_of(OutcomeTracker& tracker, const AttemptRecord& attempt) {
  if (attempt.trace) return *attempt.trace;
  return outcome_tracker_record_start(tracker, attempt.model, attempt.task, attempt.reason);
}

}  // namespace

AttemptTokens counted_tokens(const formats::GenerateRequest& request, std::uint64_t answer_words) {
  return {estimate_prompt_tokens(request), answer_words};
}

// The engine and the attempt are taken by reference and used after a suspension, so the caller
// must keep both alive until the task finishes.
async::Task<std::string> record_attempt_success(const EngineHandle& engine,
                                                const AttemptRecord& attempt,
                                                std::uint64_t latency_ms, AttemptTokens tokens) {
  std::string trace;
  {
    auto writing = co_await engine->outcomes->lock.write();
    OutcomeTracker& tracker = engine->outcomes->tracker;
    trace = trace_of(tracker, attempt);
    outcome_tracker_record_success(tracker, trace, latency_ms, tokens.input, tokens.output);
  }
  engine->router.breakers->record_success(attempt.model);
  co_return trace;
}

async::Task<void> record_attempt_failure(const EngineHandle& engine, const AttemptRecord& attempt,
                                         const std::string& error_text) {
  {
    // The block ends the guard's life before the breaker call, which keeps the tracker's lock from
    // being held during it.
    auto writing = co_await engine->outcomes->lock.write();
    OutcomeTracker& tracker = engine->outcomes->tracker;
    outcome_tracker_record_failure(tracker, trace_of(tracker, attempt), error_text);
  }
  engine->router.breakers->record_failure(attempt.model, error_text);
}

}  // namespace kel::inference
