// Candidate filters: which registry models may run a request, which count as remote frontier
// chat models, and which local models have proven themselves on a task.
//
// The lists are of pointers into the registry, kept in input order; nothing here copies a
// model. `candidate_passes_filters` has effects of its own: it creates the model's circuit
// breaker, may admit an open breaker's probe, and reports models it passes over for a rate
// limit or an open breaker as debug events. The tracker and the registry are read under the
// caller's locks; the breaker registry is locked once per model that reaches that test.
#pragma once

#include <string_view>
#include <vector>

#include "formats/model_schema.h"
#include "inference/routing/candidate_scoring.h"
#include "inference/routing/outcome_tracker.h"
#include "inference/routing/routing_config.h"

namespace kel::inference {

// Capabilities, availability, memory budget (local-run models), latency and price limits,
// the local switch, rate limits and the circuit breaker, in that order.
bool candidate_passes_filters(const std::vector<formats::ModelCapability>& required,
                              const AdaptiveRouter& router, const OutcomeTracker& tracker,
                              const formats::ModelSchema& model);

// A local-run model with enough calls at a high enough quality, for the task or overall.
bool candidate_meets_quality_floor(const AdaptiveRouter& router, formats::InferenceTaskKind task,
                                   const OutcomeTracker& tracker,
                                   const formats::ModelSchema& model);

// A remote or proprietary chat model of "anthropic", "openai" or "google" (exact spelling)
// that is not a speech model.
bool is_remote_frontier_chat_model(const formats::ModelSchema& model);

bool declares_all(const formats::ModelSchema& model,
                  const std::vector<formats::ModelCapability>& required);

ModelRefs collect_candidates_not_tripped(const ModelRefs& models,
                                         const std::vector<formats::ModelCapability>& required,
                                         const AdaptiveRouter& router,
                                         const OutcomeTracker& tracker);
ModelRefs collect_remote_llm_candidates(const ModelRefs& candidates);
ModelRefs collect_proven_local_candidates(const ModelRefs& candidates, const AdaptiveRouter& router,
                                          formats::InferenceTaskKind task,
                                          const OutcomeTracker& tracker);

}  // namespace kel::inference
