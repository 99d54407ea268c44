/*
 * Answers routing and statistics questions from the engine's own state. A configured preferred
 * model short-circuits routing; otherwise the router reads the same outcome tracker that the
 * statistics are copied from, in both cases under its read lock.
 */
#include "inference/engine/inference_engine.h"

#include "inference/engine/generate_road.h"
#include "inference/routing/task_complexity.h"

namespace kel::inference {

namespace {

RoutingDecision preferred_model_decision(const UnifiedRegistry& registry, const std::string& name,
                                         std::string_view prompt) {
  RoutingDecision decision;
  decision.model_id = name;
  decision.model_name = name;
  decision.task = formats::InferenceTaskKind::generate;
  decision.complexity = classify_task_complexity(prompt);
  decision.reason = std::string(kPreferredModelOverrideReason);
  decision.strategy = formats::RoutingStrategy::explicit_choice;
  decision.predicted_quality = 0.5;
  // The lookup serves only the context length, so an unknown name still yields a decision.
  const formats::ModelSchema* schema = find_registered_model(registry, name);
  decision.context_length = schema != nullptr ? schema->context_length : 0;
  decision.needs_compaction = false;
  return decision;
}

}  // namespace

async::Task<RoutingDecision> route_model(EngineHandle engine, std::string prompt) {
  if (const auto& preferred = engine->config.preferred_generation_model) {
    co_return preferred_model_decision(engine->registry, *preferred, prompt);
  }
  // The guard is a local of the coroutine, so the lock stays held until the decision has been
  // computed.
  auto reading = co_await engine->outcomes->lock.read();
  co_return adaptive_route_default(engine->router, prompt, engine->registry,
                                   engine->outcomes->tracker);
}

async::Task<std::vector<formats::ModelProfile>> model_stats(EngineHandle engine) {
  // The snapshot is built before the guard is released, so no writer can change a profile halfway
  // through the copy.
  auto reading = co_await engine->outcomes->lock.read();
  co_return outcome_profiles_snapshot(engine->outcomes->tracker);
}

}  // namespace kel::inference
