// The adaptive router: picks the model one generation request runs on, with its fallbacks.
//
// Routing classifies the prompt, keeps the registry models (in id order) that carry the
// required capabilities and pass the candidate filters, narrows interactive requests to remote
// frontier models unless a local model has proven itself, keeps the models whose context
// window fits the prompt when any does, scores the rest and chooses by Thompson sampling. When
// no model passes it falls back to a fixed cold-start choice; its lookups go through the
// registry in id order too, so a decision replays from the same inputs and random draws.
// Routing never fails.
//
// The registry and the tracker are only read; the caller holds the tracker's read lock for the
// whole call. The breaker registry is locked once per filtered model. `random` is the source of
// the Thompson draws (the calling thread's own generator unless given).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/inference_request.h"
#include "inference/registry/model_registry.h"
#include "inference/routing/candidate_filters.h"
#include "inference/routing/candidate_scoring.h"
#include "inference/routing/routing_config.h"
#include "inference/routing/routing_decision.h"

namespace kel::inference {

struct RouteRequest {
  bool has_tools = false;
  bool has_image_input = false;
  std::uint64_t prompt_tokens = 0;  // 0: no estimate, no context-fit step
  formats::RoutingWorkload workload = formats::RoutingWorkload::interactive;
};

RoutingDecision adaptive_route(const AdaptiveRouter& router, std::string_view prompt,
                               const UnifiedRegistry& registry, const OutcomeTracker& tracker,
                               const RouteRequest& request,
                               const RandomSource64& random = thread_random_u64);

// No tools, no image, no estimate, interactive.
RoutingDecision adaptive_route_default(const AdaptiveRouter& router, std::string_view prompt,
                                       const UnifiedRegistry& registry,
                                       const OutcomeTracker& tracker);
// With tools; otherwise as the default.
RoutingDecision adaptive_route_with_tools(const AdaptiveRouter& router, std::string_view prompt,
                                          const UnifiedRegistry& registry,
                                          const OutcomeTracker& tracker);
RoutingDecision adaptive_route_with_options(const AdaptiveRouter& router, std::string_view prompt,
                                            const UnifiedRegistry& registry,
                                            const OutcomeTracker& tracker, bool has_tools,
                                            bool has_image_input, std::uint64_t prompt_tokens,
                                            formats::RoutingWorkload workload);

// The ids of the scored list other than the chosen one, in order.
std::vector<std::string> collect_fallback_model_ids(const std::vector<ScoredCandidate>& scored,
                                                    std::string_view chosen_id);

// Among `best` and the models of `rest` that are available, declare `required` and are remote
// frontier chat models, the one with the highest size prior; the later one among equals.
const formats::ModelSchema* pick_best_remote_frontier_model(
    const formats::ModelSchema* best, const ModelRefs& rest,
    const std::vector<formats::ModelCapability>& required);

}  // namespace kel::inference
