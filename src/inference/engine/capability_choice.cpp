/*
 * Picks the registered models that can serve a capability and orders them best first. Both public
 * choosers return a single checked model when the caller names one; otherwise they copy all
 * matches from the registry and sort the copies. select_model_for_capability ranks local and
 * remote models by the engine's speech preferences, while resolve_model_for_capability considers
 * local models only and goes by availability and size. Errors travel as the result's error value,
 * so a successful list holds at least one model.
 */
#include "inference/engine/capability_choice.h"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include "inference/engine/generate_road.h"
#include "inference/local_steps/generate.h"

namespace kel::inference {

namespace {

using formats::ModelCapability;
using formats::ModelSchema;

// Stands in for a missing latency or size; as the largest value it ranks such a model behind those
// with a known number.
constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();

bool is_cloud_source(const formats::ModelSource& source) {
  return std::holds_alternative<formats::RemoteApiSource>(source) ||
         std::holds_alternative<formats::ProprietarySource>(source);
}

// Returns a reference into the preferences, or to the static empty optional for other
// capabilities, so no reference to a local escapes. The result is valid only as long as the
// preferences are.
const std::optional<std::string>& preferred_speech_model(const SpeechPreferences& speech,
                                                         ModelCapability capability, bool local) {
  static const std::optional<std::string> none;
  if (capability == ModelCapability::speech_to_text)
    return local ? speech.local_stt_model : speech.remote_stt_model;
  if (capability == ModelCapability::text_to_speech)
    return local ? speech.local_tts_model : speech.remote_tts_model;
  return none;
}

// Lower ranks are better and an unlisted name gets the last one. Capabilities other than speech
// give 0 for every model, so this field then decides nothing.
std::uint8_t builtin_speech_rank(ModelCapability capability, std::string_view name) {
  if (capability == ModelCapability::speech_to_text)
    return name == "Parakeet-TDT-0.6B-v3-MLX" ? 0 : 1;
  if (capability != ModelCapability::text_to_speech) return 0;
  if (name == "Qwen3-TTS-12Hz-1.7B-Base-5bit") return 0;
  if (name == "Kokoro-82M-bf16") return 1;
  return name == "Kokoro-82M-6bit" ? 2 : 3;
}

// The one model a caller named, when it declares the capability.
ModelChoice named_model(const UnifiedRegistry& registry, ModelCapability capability,
                        const std::string& model) {
  // A named model is checked for existence and capability only; its availability and whether it is
  // local or remote play no part.
  const ModelSchema* found = find_registered_model(registry, model);
  if (found == nullptr) return Err(InferenceError::model_not_found(model));
  if (!model_has_capability(*found, capability)) {
    return Err(InferenceError::inference("model " + found->name + " does not support " +
                                         std::string(capability_display_name(capability))));
  }
  return ModelList{*found};
}

// Every model the filter accepts, copied; the error when there is none.
ModelChoice matching_models(const UnifiedRegistry& registry, ModelCapability capability,
                            bool local_only) {
  ModelFilter filter;
  filter.capabilities = {capability};
  filter.local_only = local_only;
  ModelList models = clone_model_list(collect_models_matching_filter(registry, filter));
  if (models.empty()) {
    return Err(InferenceError::inference("no models registered for capability " +
                                         std::string(capability_display_name(capability))));
  }
  return models;
}

}  // namespace

std::string_view capability_display_name(ModelCapability capability) {
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"Generate", "Embed", "Rerank", "Classify", "Code", "Reasoning", "Summarize", "ToolUse",
       "MultiToolCall", "Vision", "VideoUnderstanding", "AudioUnderstanding", "Grounding",
       "SpeechToText", "TextToSpeech", "ImageGeneration", "VideoGeneration"});
  // The names are indexed by enumerator value, so their order must follow the enum. This check
  // catches a missing or extra name but not two that are swapped.
  static_assert(kNames.size() == json::EnumTraits<ModelCapability>::enumerators);
  return kNames[static_cast<std::size_t>(capability)];
}

SpeechRankKey speech_rank_key(const InferenceEngine& engine, ModelCapability capability,
                              const ModelSchema& model) {
  const SpeechPreferences& speech = engine.speech;
  const bool local = formats::is_local_source(model.source);
  SpeechRankKey key;
  // Smaller is better in each field of the key. With local speech preferred, local sources get 0
  // and the rest 1; otherwise cloud sources get 0 and everything else 1, local models included.
  key.source_class =
      speech.prefer_local_speech ? (local ? 0 : 1) : (is_cloud_source(model.source) ? 0 : 1);
  // An unavailable local model gets 1 and an unavailable one of another source gets 2, so the
  // local one is favoured in this field.
  key.availability = model.available ? 0 : (local ? 1 : 2);
  const std::optional<std::string>& preferred = preferred_speech_model(speech, capability, local);
  // The preference is matched against the model's name. With no preference set every model gets 1,
  // and the field has no effect.
  key.not_preferred = preferred && *preferred == model.name ? 0 : 1;
  key.builtin_rank = builtin_speech_rank(capability, model.name);
  key.latency_ms = model.performance.latency_p50_ms.value_or(kUnset);
  key.size_mb = model.cost.size_mb.value_or(kUnset);
  return key;
}

ModelList clone_model_list(const SchemaRefs& models) {
  ModelList out;
  out.reserve(models.size());
  // Copies the schemas, so the list can be reordered and trimmed without touching the registry.
  for (const ModelSchema* model : models) out.push_back(*model);
  return out;
}

ModelChoice select_model_for_capability(const InferenceEngine& engine, ModelCapability capability,
                                        const std::optional<std::string>& model) {
  if (model) return named_model(engine.registry, capability, *model);
  ModelChoice models = matching_models(engine.registry, capability, false);
  if (!models) return models;
  // The sort is stable, so models with equal keys keep the order in which the registry listed
  // them.
  std::ranges::stable_sort(*models, [&](const ModelSchema& a, const ModelSchema& b) {
    return speech_rank_key(engine, capability, a) < speech_rank_key(engine, capability, b);
  });
  const auto is_local = [](const ModelSchema& m) { return formats::is_local_source(m.source); };
  // Remote models are removed only when a local one is in the list, so this step cannot empty it:
  // with remote matches alone, they all stay.
  if (!engine.speech.allow_remote_speech && std::ranges::any_of(*models, is_local))
    std::erase_if(*models, [&](const ModelSchema& m) { return !is_local(m); });
  return models;
}

ModelChoice resolve_model_for_capability(const InferenceEngine& engine, ModelCapability capability,
                                         const std::optional<std::string>& model) {
  if (model) return named_model(engine.registry, capability, *model);
  ModelChoice models = matching_models(engine.registry, capability, true);
  if (!models) return models;
  std::ranges::stable_sort(*models, [](const ModelSchema& a, const ModelSchema& b) {
    if (a.available != b.available) return a.available;
    // A missing size counts as 0 here, unlike in speech_rank_key: among available models, sizes of
    // 900, none and 300 come out as none, 300, 900.
    return a.cost.size_mb.value_or(0) < b.cost.size_mb.value_or(0);
  });
  return models;
}

}  // namespace kel::inference
