// The generate road: one `GenerateRequest` in, one `GenerateResult` or `InferenceError` out.
//
// The model is the request's, else the configuration's preferred generation model, else the
// adaptive router's choice with its fallbacks. Every attempt (the chosen model, then each
// fallback at once, repeats included) runs on the remote backend for remote_api, vllm_mlx and
// proprietary sources and on the local generation slot otherwise. Every attempt is recorded
// once, for the model that made it (attempt_records.h): the first under the trace opened for the
// decision before it starts, each fallback under a "fallback" trace of its own. A success counts
// its own latency and the reply's token usage (else the prompt's estimate and the answer's
// words); a failure counts toward its model's circuit breaker (twice for a provider's 4xx other
// than 429) and empties the local slot. After the final success or failure the statistics files
// are rewritten once. The call returns the last attempt's error when all fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/result.h"
#include "formats/inference_request.h"
#include "formats/message.h"
#include "inference/engine/attempt_records.h"
#include "inference/engine/inference_engine.h"
#include "inference/local_steps/grounding.h"
#include "inference/routing/routing_decision.h"

namespace kel::inference {

struct GenerateResult {
  std::string text;
  std::vector<formats::ToolCall> tool_calls;  // always empty for a local answer
  std::optional<formats::TokenUsage> usage;   // absent when the backend reports none
  std::vector<GroundingBox> grounding;        // boxes found in `text`
  std::string trace_id;                       // the answering attempt's outcome record
  std::string model_used;                     // registered name of the answering model
  std::uint64_t latency_ms = 0;               // from the call's start, every attempt included
};

using GenerateOutcome = Result<GenerateResult, InferenceError>;

// Appended to the remote system text whenever one of the request's tools is named "done".
inline constexpr std::string_view kDoneToolNotice =
    "\n\nIMPORTANT: When calling the `done` tool, the `result` field MUST contain a DETAILED "
    "summary of everything you found and did. This is the ONLY output the user sees. Do NOT just "
    "say 'completed' \u2014 include specific findings, data, and conclusions.";

// Inside the span "inference.generate". With a decision (from choose_generate_decision, for a
// caller that shapes the request for the chosen model first), the model choice is skipped.
async::Task<GenerateOutcome> generate(EngineHandle engine, formats::GenerateRequest request,
                                      std::optional<RoutingDecision> decision = std::nullopt);
async::Task<GenerateOutcome> generate_tracked(
    EngineHandle engine, formats::GenerateRequest request,
    std::optional<RoutingDecision> decision = std::nullopt);
async::Task<Result<std::string, InferenceError>> generate_text(
    EngineHandle engine, formats::GenerateRequest request,
    std::optional<RoutingDecision> decision = std::nullopt);

// The road after the model choice, from `started` on: the entry for callers (and tests) that
// bring a decision of their own.
async::Task<GenerateOutcome> generate_with_decision(EngineHandle engine,
                                                    formats::GenerateRequest request,
                                                    RoutingDecision decision,
                                                    std::chrono::steady_clock::time_point started);

// The request's model, else the preferred generation model (both as explicit choices, with no
// fallbacks), else the router's decision under the tracker's read lock.
async::Task<RoutingDecision> choose_generate_decision(const EngineHandle& engine,
                                                      const formats::GenerateRequest& request);

// By exact id, else by name ignoring ASCII case; null when the text names no registered model.
const formats::ModelSchema* find_registered_model(const UnifiedRegistry& registry,
                                                  std::string_view text);
// remote_api, vllm_mlx and proprietary sources run on the remote backend; the others locally.
bool runs_remotely(const formats::ModelSchema& schema);

}  // namespace kel::inference
