// What the engine would do, without doing it: the routing decision for a prompt and the outcome
// statistics per model. Neither records an outcome, sends a request or fails.
//
// `route_model` with `preferred_generation_model` set answers without the router and without a
// lock: both model fields are the configured text as written, the context length is that of the
// model it names (by id, else by name ignoring ASCII case; 0 when unknown), the reason
// "preferred generation model override", strategy explicit, quality 0.5, no fallbacks and no
// compaction whatever the prompt's length. Otherwise it returns the adaptive router's decision
// (no tools, default options) made under the outcome tracker's read lock.
//
// `model_stats` copies every profile under the read lock, in the tracker's map order, with
// `quality_per_1k_tokens` recomputed from the quality and the token totals (0 without tokens).
#pragma once

#include <string>
#include <vector>

#include "core/async/task.h"
#include "formats/inference_stats.h"
#include "inference/engine/inference_engine.h"
#include "inference/routing/routing_decision.h"

namespace kel::inference {

inline constexpr std::string_view kPreferredModelOverrideReason =
    "preferred generation model override";

async::Task<RoutingDecision> route_model(EngineHandle engine, std::string prompt);

async::Task<std::vector<formats::ModelProfile>> model_stats(EngineHandle engine);

}  // namespace kel::inference
