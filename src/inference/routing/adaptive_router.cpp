/*
 * Picks a model for a prompt and explains the choice. The prompt's complexity and the request's
 * needs select candidates from the registry; these are narrowed by quality preference and context
 * size, scored, and passed to thompson_select, while the other scored models become fallbacks in
 * score order. When no candidate is left, a cold start picks a model by fixed rules instead,
 * without scoring. The public variants differ only in the request they build for adaptive_route.
 * Router, registry and tracker are taken by const reference.
 */
#include "inference/routing/adaptive_router.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/trace.h"
#include "inference/routing/task_complexity.h"

namespace kel::inference {
namespace {

using formats::ModelCapability;
using formats::ModelSchema;
using formats::RoutingWorkload;
using formats::TaskComplexity;

constexpr std::string_view kTarget = "kel_inference::adaptive_router";

// A number with two decimals, as reason texts show qualities.
std::string two_decimals(double value) {
  // Spelled out here because printf's text for NaN differs between C libraries, for instance in
  // its sign.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// With `compaction` set, `working` is a copy of `too_small`, so both lists hold the same models.
struct ContextSplit {
  ModelRefs working;
  ModelRefs too_small;
  bool compaction = false;
};

// A prompt size of 0 means unknown and lets every candidate through; a context length of 0 also
// counts as fitting. With 10000 prompt tokens and contexts of 8192, 32768 and 0, the first goes to
// `too_small` and the other two to `working`.
ContextSplit split_by_context(const ModelRefs& candidates, std::uint64_t prompt_tokens) {
  if (prompt_tokens == 0) return {candidates, {}, false};
  ContextSplit split;
  for (const ModelSchema* model : candidates) {
    const bool fits = model->context_length == 0 || model->context_length >= prompt_tokens;
    (fits ? split.working : split.too_small).push_back(model);
  }
  // Rather than leave nothing to score, keeps all the candidates and marks that the prompt must
  // shrink. `working` thus stays non-empty whenever `candidates` is.
  if (split.working.empty()) {
    split.working = split.too_small;
    split.compaction = true;
    core::trace_event(core::TraceLevel::info, kTarget,
                      "no model fits full prompt — compaction will be needed",
                      {{"prompt_tokens", prompt_tokens}, {"candidates", candidates.size()}});
  }
  return split;
}

// `required` is taken by value because the second attempt edits it. Multi-tool-call support is the
// one requirement given up when nothing meets them all; the retry may still come back empty, which
// sends the caller to a cold start.
ModelRefs collect_candidates(const UnifiedRegistry& registry, const AdaptiveRouter& router,
                             const OutcomeTracker& tracker, std::vector<ModelCapability> required) {
  const ModelRefs models = sorted_registry_entries(registry);
  ModelRefs candidates = collect_candidates_not_tripped(models, required, router, tracker);
  const auto multi = std::find(required.begin(), required.end(), ModelCapability::multi_tool_call);
  if (!candidates.empty() || multi == required.end()) return candidates;
  std::erase(required, ModelCapability::multi_tool_call);
  return collect_candidates_not_tripped(models, required, router, tracker);
}

// Without a remote model the candidates pass unchanged. Otherwise the proven local models win if
// there are any, else the remote ones; whatever is left out here is neither scored nor listed as a
// fallback.
ModelRefs prefer_quality_first(const ModelRefs& candidates, const AdaptiveRouter& router,
                               formats::InferenceTaskKind task, const OutcomeTracker& tracker) {
  ModelRefs remote = collect_remote_llm_candidates(candidates);
  if (remote.empty()) return candidates;
  ModelRefs proven = collect_proven_local_candidates(candidates, router, task, tracker);
  return proven.empty() ? remote : proven;
}

struct NamedModel {
  std::string name;
  std::uint64_t context_length = 0;
};

// Tries the id first, then reads it as a name. If both fail, the id itself serves as the name and
// the context length is 0, which the compaction check takes as unknown.
NamedModel name_and_context(const UnifiedRegistry& registry, const std::string& id) {
  const ModelSchema* model = get_model_by_id(registry, id);
  if (!model) model = find_model_by_name(registry, id);
  if (!model) return {id, 0};
  return {model->name, model->context_length};
}

// `model` may be null when the registry has no entry for the chosen name: the name then doubles as
// the id and the context length stays 0. Strategy, fallbacks and the compaction flag keep their
// defaults.
RoutingDecision cold_start_decision(TaskComplexity complexity, const ModelSchema* model,
                                    std::string name, double quality, std::string_view why) {
  RoutingDecision d;
  d.task = task_kind_for_complexity(complexity);
  d.complexity = complexity;
  d.model_id = model ? model->id : name;
  d.context_length = model ? model->context_length : 0;
  d.reason = std::string(complexity_display_name(complexity)) + " task → " + name + " (" +
             std::string(why) + ")";
  // Moved only after the id and the reason have read it.
  d.model_name = std::move(name);
  d.predicted_quality = quality;
  return d;
}

// Makes the vision choice independent of the order in which the registry lists its models.
ModelRefs sorted_by_id(ModelRefs models) {
  std::sort(models.begin(), models.end(),
            [](const ModelSchema* a, const ModelSchema* b) { return a->id < b->id; });
  return models;
}

// The lowest id is the default; the first available remote frontier chat model in id order
// replaces it. Gives nothing only when no model declares vision.
std::optional<RoutingDecision> vision_cold_start(const UnifiedRegistry& registry,
                                                 TaskComplexity complexity) {
  const ModelRefs vision =
      sorted_by_id(find_models_with_capability(registry, ModelCapability::vision));
  if (vision.empty()) return std::nullopt;
  const ModelSchema* choice = vision.front();
  for (const ModelSchema* model : vision) {
    if (model->available && is_remote_frontier_chat_model(*model)) {
      choice = model;
      break;
    }
  }
  return cold_start_decision(complexity, choice, choice->name, 0.5, "cold start, vision fallback");
}

std::optional<RoutingDecision> quality_first_cold_start(const UnifiedRegistry& registry,
                                                        TaskComplexity complexity) {
  const std::vector<ModelCapability> base = required_capabilities(complexity);
  const ModelRefs models = sorted_registry_entries(registry);
  // Finds the first eligible model to start from, then lets the rest of the list compete with it,
  // so the picker gets a non-null `best` that already passed the same checks.
  for (auto it = models.begin(); it != models.end(); ++it) {
    const ModelSchema& model = **it;
    if (!model.available || !declares_all(model, base) || !is_remote_frontier_chat_model(model)) {
      continue;
    }
    const ModelSchema* best =
        pick_best_remote_frontier_model(&model, ModelRefs(it + 1, models.end()), base);
    return cold_start_decision(complexity, best, best->name, size_quality_prior(*best),
                               "quality-first cold start");
  }
  return std::nullopt;
}

RoutingDecision default_cold_start(const AdaptiveRouter& router, const UnifiedRegistry& registry,
                                   TaskComplexity complexity) {
  std::string name;
  switch (complexity) {
    case TaskComplexity::simple:
      name = "Qwen3-0.6B";
      break;
    case TaskComplexity::medium:
      name = "Qwen3-1.7B";
      break;
    case TaskComplexity::code:
      name = "Qwen3-4B";
      break;
    case TaskComplexity::complex:
      name = router.hardware.default_local_model;
      break;
  }
  // Looked up before the name is moved into the decision; a miss gives null, which
  // cold_start_decision accepts.
  const ModelSchema* model = find_model_by_name(registry, name);
  return cold_start_decision(complexity, model, std::move(name), 0.5, "cold start, no candidates");
}

// The first rule that yields a decision wins: vision for image input, then quality first if
// configured, then the default by complexity, which cannot come back empty. Image input with no
// vision model falls through to the later rules.
RoutingDecision cold_start(const AdaptiveRouter& router, const UnifiedRegistry& registry,
                           TaskComplexity complexity, bool has_image_input) {
  if (has_image_input) {
    if (auto decision = vision_cold_start(registry, complexity)) return *decision;
  }
  if (router.config.quality_first) {
    if (auto decision = quality_first_cold_start(registry, complexity)) return *decision;
  }
  return default_cold_start(router, registry, complexity);
}

std::vector<ScoredCandidate> sorted_scores(const AdaptiveRouter& router, const ModelRefs& working,
                                           formats::InferenceTaskKind task,
                                           const OutcomeTracker& tracker,
                                           const RouteRequest& request) {
  std::vector<ScoredCandidate> scored =
      score_candidates(router, working, task, tracker, request.workload, request.prompt_tokens);
  // Stable, so equal scores keep the scorer's order. This order also becomes the order of the
  // fallbacks.
  std::stable_sort(
      scored.begin(), scored.end(),
      [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
  return scored;
}

// Reads the decision's other fields, so they must be set beforehand. A prompt of 40000 tokens on a
// 32768-token model adds " [compaction needed: 40000→32768tok]".
std::string reason_text(const RoutingDecision& d, std::size_t candidates,
                        std::uint64_t prompt_tokens) {
  std::string reason = std::string(complexity_display_name(d.complexity)) + " task → " +
                       d.model_name + " via " +
                       std::string(formats::routing_strategy_display_name(d.strategy)) +
                       " (quality: " + two_decimals(d.predicted_quality) + ", " +
                       std::to_string(candidates) + " candidates)";
  if (d.needs_compaction) {
    reason += " [compaction needed: " + std::to_string(prompt_tokens) + "→" +
              std::to_string(d.context_length) + "tok]";
  }
  return reason;
}

}  // namespace

// Keeps the order of `scored`; if the chosen id is not among them, all of them are listed.
std::vector<std::string> collect_fallback_model_ids(const std::vector<ScoredCandidate>& scored,
                                                    std::string_view chosen_id) {
  std::vector<std::string> ids;
  for (const ScoredCandidate& candidate : scored) {
    if (candidate.model_id != chosen_id) ids.push_back(candidate.model_id);
  }
  return ids;
}

// `best` must not be null and is not checked against the requirements itself; only the models in
// `rest` are.
const ModelSchema* pick_best_remote_frontier_model(const ModelSchema* best, const ModelRefs& rest,
                                                   const std::vector<ModelCapability>& required) {
  for (const ModelSchema* model : rest) {
    if (!model->available || !declares_all(*model, required) ||
        !is_remote_frontier_chat_model(*model)) {
      continue;
    }
    // On a tie the later model wins: priors of 0.8, 0.9 and 0.9 end at the third.
    if (size_quality_prior(*best) <= size_quality_prior(*model)) best = model;
  }
  return best;
}

RoutingDecision adaptive_route(const AdaptiveRouter& router, std::string_view prompt,
                               const UnifiedRegistry& registry, const OutcomeTracker& tracker,
                               const RouteRequest& request, const RandomSource64& random) {
  const TaskComplexity complexity = classify_task_complexity(prompt);
  const formats::InferenceTaskKind task = task_kind_for_complexity(complexity);
  ModelRefs candidates = collect_candidates(
      registry, router, tracker,
      request_capabilities(complexity, prompt, request.has_image_input, request.has_tools));
  // Past this point there is at least one candidate, and the narrowing steps below keep it so,
  // which means scoring never starts from an empty list.
  if (candidates.empty()) return cold_start(router, registry, complexity, request.has_image_input);
  // Other workloads keep the full candidate list even when quality first is configured.
  if (request.workload == RoutingWorkload::interactive && router.config.quality_first) {
    candidates = prefer_quality_first(candidates, router, task, tracker);
  }
  const ContextSplit split = split_by_context(candidates, request.prompt_tokens);
  const std::vector<ScoredCandidate> scored =
      sorted_scores(router, split.working, task, tracker, request);
  const ThompsonChoice choice = thompson_select(router, scored, tracker, random);

  RoutingDecision d;
  d.model_id = choice.model_id;
  d.task = task;
  d.complexity = complexity;
  d.strategy = choice.strategy;
  d.fallbacks = collect_fallback_model_ids(scored, choice.model_id);
  // Models too small for the prompt go last, after every scored fallback, since they could serve
  // it only once it is shortened. With `compaction` set they are the scored models themselves, so
  // there is nothing to add.
  if (!split.compaction) {
    for (const ModelSchema* model : split.too_small) {
      if (model->id == choice.model_id ||
          std::find(d.fallbacks.begin(), d.fallbacks.end(), model->id) != d.fallbacks.end()) {
        continue;
      }
      d.fallbacks.push_back(model->id);
    }
  }
  const auto chosen = std::find_if(scored.begin(), scored.end(), [&](const ScoredCandidate& s) {
    return s.model_id == choice.model_id;
  });
  // The chosen model's score stands in as its predicted quality, with a neutral 0.5 if its id is
  // not among the scored.
  d.predicted_quality = chosen == scored.end() ? 0.5 : chosen->score;
  NamedModel named = name_and_context(registry, choice.model_id);
  d.model_name = std::move(named.name);
  d.context_length = named.context_length;
  // The second test compares the prompt with the context length looked up for the chosen id; a 0
  // on either side means unknown and does not ask for compaction.
  d.needs_compaction = split.compaction || (request.prompt_tokens > 0 && d.context_length > 0 &&
                                            request.prompt_tokens > d.context_length);
  // Built last, from the finished fields. The count covers only the models that were scored: with
  // five candidates of which two are too small, it says 3.
  d.reason = reason_text(d, split.working.size(), request.prompt_tokens);
  return d;
}

RoutingDecision adaptive_route_default(const AdaptiveRouter& router, std::string_view prompt,
                                       const UnifiedRegistry& registry,
                                       const OutcomeTracker& tracker) {
  return adaptive_route(router, prompt, registry, tracker, RouteRequest{});
}

// Only the tools flag is set; the other members keep RouteRequest's defaults.
RoutingDecision adaptive_route_with_tools(const AdaptiveRouter& router, std::string_view prompt,
                                          const UnifiedRegistry& registry,
                                          const OutcomeTracker& tracker) {
  return adaptive_route(router, prompt, registry, tracker, RouteRequest{.has_tools = true});
}

RoutingDecision adaptive_route_with_options(const AdaptiveRouter& router, std::string_view prompt,
                                            const UnifiedRegistry& registry,
                                            const OutcomeTracker& tracker, bool has_tools,
                                            bool has_image_input, std::uint64_t prompt_tokens,
                                            RoutingWorkload workload) {
  // Filled by position, so the arguments must follow RouteRequest's member order; swapping the two
  // bools would still compile.
  return adaptive_route(router, prompt, registry, tracker,
                        RouteRequest{has_tools, has_image_input, prompt_tokens, workload});
}

}  // namespace kel::inference
