/*
 * Scores candidate labels by having the local model answer one short prompt and reading its reply.
 * `classify` picks a model name, fills the generation slot if needed, generates, then scores and
 * ranks; the first error ends it.
 */
#include "inference/engine/inference_engine.h"

#include "core/trace.h"
#include "inference/engine/generation_slot.h"
#include "inference/local_steps/label_scoring.h"
#include "inference/routing/local_model_tiers.h"

namespace kel::inference {

namespace {

std::string classify_model(const InferenceEngine& engine, const formats::ClassifyRequest& request) {
  if (request.model) return *request.model;
  if (engine.config.preferred_classify_model) return *engine.config.preferred_classify_model;
  std::string routed = route_small_task_model(engine.hardware, engine.local_models);
  core::trace_event(core::TraceLevel::debug, "kel_inference", "auto-routed classify request",
                    {{"model", routed}});
  return routed;
}

}  // namespace

formats::GenerateRequest classification_request(const formats::ClassifyRequest& request) {
  formats::GenerateRequest generation;
  generation.prompt = build_classify_prompt(request.labels, request.text);
  // Holds only the request's own name: a configured or routed one is used for loading and is not
  // copied here.
  generation.model = request.model;
  generation.params.temperature = 0.0;
  generation.params.max_tokens = kClassifyMaxTokens;
  generation.params.thinking = formats::ThinkingMode::off;
  return generation;
}

async::Task<ClassifyOutcome> classify(EngineHandle engine, formats::ClassifyRequest request) {
  std::string model = classify_model(*engine, request);
  if (auto ready = co_await ensure_local_generation_backend(engine, std::move(model)); !ready) {
    co_return Err(ready.error());
  }
  const formats::GenerateRequest generation = classification_request(request);
  auto text = co_await generate_on_loaded_model(engine, generation);
  if (!text) co_return Err(text.error());
  // The labels go in the same order that numbered the prompt. Reordering one side alone would tie
  // the model's numbers to the wrong labels.
  std::vector<formats::LabelScore> scores =
      score_labels(request.labels, classification_answer(*text));
  rank_label_scores(scores);
  co_return scores;
}

}  // namespace kel::inference
