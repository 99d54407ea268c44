// Candidate models for one capability, as ordered fallback chains of registry copies.
//
// With a model text, both choices look it up by exact id, then by name ignoring ASCII case, and
// return that one model when it declares the capability ("model {} does not support {}" with its
// registered name otherwise; `ModelNotFound` with the text as given when it is not registered);
// nothing else about it is checked. Without one:
// - `select_model_for_capability` (speech) takes every registered model with the capability and
//   orders it by `speech_rank_key`; when remote speech is not allowed and a local-kind candidate
//   exists, only the local kinds stay.
// - `resolve_model_for_capability` (image and video generation) takes the local kinds (local,
//   mlx, vllm_mlx) with the capability, available first, then by size (none counts as 0).
// Ties keep the registry's order. "no models registered for capability {}" when nothing
// qualifies, so a successful list is never empty. Capabilities appear in messages by their
// display names ("SpeechToText"). No lock is taken: the registry and the settings are fixed.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "formats/model_schema.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

using ModelList = std::vector<formats::ModelSchema>;
using ModelChoice = Result<ModelList, InferenceError>;

// "Generate", "SpeechToText", "ImageGeneration", ...
std::string_view capability_display_name(formats::ModelCapability capability);

// Compared component by component, each ascending: the source class (the preferred group
// first), availability (available, then unavailable local kinds, then the rest), whether the
// model is not the configured favourite of its group, the built-in rank of its name, then
// latency and size (unset ones last).
struct SpeechRankKey {
  std::uint8_t source_class = 0;
  std::uint8_t availability = 0;
  std::uint8_t not_preferred = 0;
  std::uint8_t builtin_rank = 0;
  std::uint64_t latency_ms = 0;
  std::uint64_t size_mb = 0;
  auto operator<=>(const SpeechRankKey&) const = default;
};

SpeechRankKey speech_rank_key(const InferenceEngine& engine, formats::ModelCapability capability,
                              const formats::ModelSchema& model);

ModelList clone_model_list(const SchemaRefs& models);

ModelChoice select_model_for_capability(const InferenceEngine& engine,
                                        formats::ModelCapability capability,
                                        const std::optional<std::string>& model);
ModelChoice resolve_model_for_capability(const InferenceEngine& engine,
                                         formats::ModelCapability capability,
                                         const std::optional<std::string>& model);

}  // namespace kel::inference
