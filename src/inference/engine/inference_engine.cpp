/*
 * Builds the engine from its configuration, lists its models and deletes a model's directory.
 * Construction reads the registry and the saved statistics from the models directory, while the
 * model slots start empty and fill on later use. The listing and removal functions take the
 * finished engine as const, so a removal changes the disk but not the registry they read.
 */
#include "inference/engine/inference_engine.h"

#include <system_error>

#include "core/path_component.h"
#include "core/quoted_input.h"
#include "core/text_match.h"
#include "core/trace.h"
#include "inference/registry/model_registry.h"
#include "inference/routing/benchmark_priors.h"
#include "inference/routing/hardware_profile.h"

namespace kel::inference {

namespace {

constexpr std::string_view kTarget = "kel_inference";

// The persisted profiles of earlier engines; a file that does not read leaves the tracker empty.
void load_persisted_profiles(OutcomeTracker& tracker, const std::filesystem::path& models_dir) {
  auto loaded = load_outcome_profiles(tracker, models_dir / "outcome_profiles.json");
  // A file that reads well but holds no profiles passes without an event.
  if (loaded.ok() && *loaded > 0) {
    core::trace_event(core::TraceLevel::info, kTarget, "loaded persisted model profiles",
                      {{"loaded", *loaded}});
  }
}

// The first entry in id order whose name equals `name` ignoring ASCII case.
const formats::ModelSchema* first_entry_named(const UnifiedRegistry& registry,
                                              std::string_view name) {
  // Sorted order makes the match repeatable when names differ only in case: with ids "a" and "b"
  // named "Foo" and "foo", either spelling finds "a".
  for (const formats::ModelSchema* schema : sorted_registry_entries(registry)) {
    if (core::equal_ignoring_ascii_case(schema->name, name)) return schema;
  }
  return nullptr;
}

}  // namespace

InferenceConfig default_inference_config() {
  InferenceConfig config;
  config.models_dir = default_models_dir();
  config.recommended_local_model = detect_hardware_profile().default_local_model;
  return config;
}

EngineHandle new_inference_engine(InferenceConfig config, remote::RemoteLimits remote_limits) {
  auto engine = std::make_shared<InferenceEngine>();
  engine->local_models = new_local_model_manager(config.models_dir);
  engine->hardware = detect_hardware_profile();
  engine->registry = load_unified_registry(config.models_dir);
  // The router is built from the detected hardware, so detection has to come first.
  engine->router = adaptive_router_new(engine->hardware);
  engine->outcomes = std::make_shared<SharedOutcomeTracker>();
  engine->outcomes->tracker = outcome_tracker_new();
  // The tracker is filled without taking its lock, because no other task can hold the engine yet.
  // The priors are seeded after the persisted profiles are in place.
  load_persisted_profiles(engine->outcomes->tracker, config.models_dir);
  seed_benchmark_priors(engine->outcomes->tracker, config.models_dir);
  engine->remote = std::make_unique<remote::RemoteBackend>(remote_limits);
  engine->generation_backend = std::make_shared<GenerationSlot>();
  engine->embedding_backend = std::make_shared<EmbeddingSlot>();
  engine->speech_runtime = std::make_shared<SpeechRuntimeSlot>();
  // Moved last, since the loaders above still read `config.models_dir`.
  engine->config = std::move(config);
  return engine;
}

std::vector<formats::LocalModelInfo> list_local_models(const InferenceEngine& engine) {
  std::vector<formats::LocalModelInfo> infos;
  for (const LocalModelSpec& spec : engine.local_models.specs) {
    formats::LocalModelInfo info;
    info.name = spec.name;
    info.hf_repo = spec.hf_repo;
    info.hf_filename = spec.hf_filename;
    info.tokenizer_repo = spec.tokenizer_repo;
    info.role = spec.role;
    info.param_count = spec.param_count;
    info.quantized_size_mb = spec.quantized_size_mb;
    std::error_code ec;
    auto weights = engine.local_models.models_dir / std::string(spec.name) / "model.gguf";
    // The `status` call sets `ec` before the right side of && reads it. It follows links, so a
    // link to a missing file counts as not downloaded.
    info.downloaded = std::filesystem::exists(std::filesystem::status(weights, ec)) && !ec;
    infos.push_back(std::move(info));
  }
  return infos;
}

std::vector<formats::ModelSummary> list_models_unified(const InferenceEngine& engine) {
  std::vector<formats::ModelSummary> summaries;
  for (const formats::ModelSchema* schema : sorted_registry_entries(engine.registry)) {
    summaries.push_back(model_summary_from_schema(*schema));
  }
  return summaries;
}

EngineStatus remove_model(const InferenceEngine& engine, std::string_view id_or_name) {
  const formats::ModelSchema* schema = get_model_by_id(engine.registry, id_or_name);
  // The name is tried only when no id matches, so a text that is one model's id and another's name
  // selects the first.
  if (schema == nullptr) schema = first_entry_named(engine.registry, id_or_name);
  if (schema == nullptr) return Err(InferenceError::model_not_found(id_or_name));
  // The directory comes from the entry's name, even when the caller gave an id. A name such as
  // "../x" would otherwise lead the recursive delete outside the models directory.
  auto dir = core::child_path(engine.registry.models_dir, schema->name);
  if (!dir)
    return Err(
        InferenceError::inference("invalid model name: " + core::quoted_input(schema->name)));
  std::error_code ec;
  // Looks at the link itself, so a dangling link still counts as present and is removed.
  auto status = std::filesystem::symlink_status(*dir, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  // remove_all deletes a symbolic link itself and never descends through one.
  std::filesystem::remove_all(*dir, ec);
  // Some of the directory may already be gone when this error is returned; the entry is still
  // registered, so the call can be repeated.
  if (ec) return Err(InferenceError::io(ec));
  return {};
}

}  // namespace kel::inference
