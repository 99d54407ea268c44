// What one generation attempt leaves for the router, whether the generate road or a stream made
// it: one outcome in the engine's tracker, under the model text the attempt was made on, and one
// record in that model's circuit breaker.
//
// Every attempt is recorded once, for the model that made it: a success with its own latency and
// token counts, a failure with its error text (a failure counts twice against the breaker for a
// provider's client error, see `SharedBreakerRegistry`). An attempt either closes the trace that
// was opened for it beforehand (the road opens its first attempt's trace before it starts, to name
// the call in its events and its result) or opens and closes a trace of its own in one turn of
// the tracker's lock, so an attempt abandoned on the way leaves nothing pending. The statistics
// files are the caller's to save, once per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "formats/inference_request.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

struct AttemptRecord {
  std::string model;  // the attempt's text, an id or a name
  InferenceTaskKind task = InferenceTaskKind::generate;
  std::string reason;                // of a trace opened when the attempt closes
  std::optional<std::string> trace;  // the trace opened for the attempt beforehand
};

struct AttemptTokens {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// The counts of an answer whose provider reported no usage: the engine's estimate of the
// request's prompt and the answer's words (`core::count_white_space_words`).
AttemptTokens counted_tokens(const formats::GenerateRequest& request, std::uint64_t answer_words);

// Returns the trace id the success was recorded under.
async::Task<std::string> record_attempt_success(const EngineHandle& engine,
                                                const AttemptRecord& attempt,
                                                std::uint64_t latency_ms, AttemptTokens tokens);
async::Task<void> record_attempt_failure(const EngineHandle& engine, const AttemptRecord& attempt,
                                         const std::string& error_text);

}  // namespace kel::inference
