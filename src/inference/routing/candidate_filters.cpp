/*
 * Narrows lists of registry models with yes-or-no tests that share one filtering loop. The
 * admission test combines the request's capabilities, the router's limits, the tracker's rate
 * limits and the circuit breakers; the other two collectors take a candidate list and pick out
 * remote frontier models or proven local ones. Apart from the breakers and trace events, the tests
 * only read their inputs.
 */
#include "inference/routing/candidate_filters.h"

#include <algorithm>
#include <variant>

#include "core/trace.h"
#include "inference/routing/candidate_scoring.h"

namespace kel::inference {
namespace {

using formats::ModelCapability;
using formats::ModelSchema;

constexpr std::string_view kTarget = "kel_inference::adaptive_router";

bool has_capability(const ModelSchema& model, ModelCapability capability) {
  return std::find(model.capabilities.begin(), model.capabilities.end(), capability) !=
         model.capabilities.end();
}

// Missing catalogue figures count in the model's favour: an unknown latency passes, and an unknown
// price counts as 0. Latency and price may equal their limits, but a local model must be strictly
// smaller than the memory budget, so 8000 MB does not pass a budget of 8000. With a budget of 0,
// no local model passes.
bool within_catalogue_limits(const RoutingConfig& config, std::uint64_t memory_budget_mb,
                             const ModelSchema& model) {
  if (is_local_run(model) && model.cost.size_mb.value_or(0) >= memory_budget_mb) return false;
  if (config.max_latency_ms && model.performance.latency_p50_ms &&
      *model.performance.latency_p50_ms > *config.max_latency_ms) {
    return false;
  }
  if (config.max_cost_per_1k_tokens &&
      model.cost.output_per_mtok.value_or(0) / 1000 > *config.max_cost_per_1k_tokens) {
    return false;
  }
  return config.local_models_enabled || !is_local_run(model);
}

// Calls the predicate exactly once per model, in input order. That matters for the admission test,
// whose breaker check can change state.
template <class Keep>
ModelRefs keep_if(const ModelRefs& models, Keep keep) {
  ModelRefs kept;
  for (const ModelSchema* model : models) {
    if (keep(*model)) kept.push_back(model);
  }
  return kept;
}

}  // namespace

// An empty requirement list is met by every model.
bool declares_all(const ModelSchema& model, const std::vector<ModelCapability>& required) {
  return std::all_of(required.begin(), required.end(),
                     [&](ModelCapability c) { return has_capability(model, c); });
}

bool candidate_passes_filters(const std::vector<ModelCapability>& required,
                              const AdaptiveRouter& router, const OutcomeTracker& tracker,
                              const ModelSchema& model) {
  if (!declares_all(model, required) || !model.available) return false;
  if (!within_catalogue_limits(router.config, router.hardware.model_memory_budget_mb, model)) {
    return false;
  }
  if (!tracker.rate_limited_models.empty() && tracker.rate_limited_models.count(model.id) != 0) {
    core::trace_event(core::TraceLevel::debug, kTarget, "skipped as rate-limited",
                      {{"model", model.id}});
    return false;
  }
  // The breaker is asked last, because asking may use up an open breaker's probe; a model already
  // ruled out on other grounds must not spend it. A router without breakers skips this test.
  if (router.breakers && !router.breakers->admits(model.id)) {
    core::trace_event(core::TraceLevel::debug, kTarget, "skipped by circuit breaker",
                      {{"model", model.id}});
    return false;
  }
  return true;
}

// Remote models and models without a profile never pass. The calls must be observed ones, so a
// profile seeded from a benchmark does not pass while the minimum is above 0.
bool candidate_meets_quality_floor(const AdaptiveRouter& router, formats::InferenceTaskKind task,
                                   const OutcomeTracker& tracker, const ModelSchema& model) {
  if (!is_local_run(model)) return false;
  const ModelProfile* profile = find_profile(tracker, model.id);
  if (!profile) return false;
  const RoutingConfig& config = router.config;
  const TaskStats* stats = profile_task_stats(*profile, task);
  if (stats && stats->calls >= config.proven_local_min_calls &&
      stats->ema_quality >= config.proven_local_min_quality) {
    return true;
  }
  // The overall record is an alternative, not a second condition. With minimums of 5 calls and 0.8
  // quality, a model with 2 calls on this task but 40 calls at 0.85 overall passes, and so does
  // one whose quality on this task is poor.
  return profile->total_calls >= config.proven_local_min_calls &&
         profile->ema_quality >= config.proven_local_min_quality;
}

// Looks only at source, provider and capabilities; availability has to be checked separately.
bool is_remote_frontier_chat_model(const ModelSchema& model) {
  const bool remote = std::holds_alternative<formats::RemoteApiSource>(model.source) ||
                      std::holds_alternative<formats::ProprietarySource>(model.source);
  const bool frontier =
      model.provider == "anthropic" || model.provider == "openai" || model.provider == "google";
  return remote && frontier && !has_capability(model, ModelCapability::speech_to_text) &&
         !has_capability(model, ModelCapability::text_to_speech);
}

// Run this once per request: each pass consults the breakers again and may admit another probe.
ModelRefs collect_candidates_not_tripped(const ModelRefs& models,
                                         const std::vector<ModelCapability>& required,
                                         const AdaptiveRouter& router,
                                         const OutcomeTracker& tracker) {
  return keep_if(models, [&](const ModelSchema& model) {
    return candidate_passes_filters(required, router, tracker, model);
  });
}

ModelRefs collect_remote_llm_candidates(const ModelRefs& candidates) {
  return keep_if(candidates, is_remote_frontier_chat_model);
}

ModelRefs collect_proven_local_candidates(const ModelRefs& candidates, const AdaptiveRouter& router,
                                          formats::InferenceTaskKind task,
                                          const OutcomeTracker& tracker) {
  return keep_if(candidates, [&](const ModelSchema& model) {
    return candidate_meets_quality_floor(router, task, tracker, model);
  });
}

}  // namespace kel::inference
