// InferenceEngine: the one object through which a runtime reaches inference. It owns its
// configuration, the model registry, the built-in local models, the adaptive router with its
// circuit breakers, the outcome statistics, the remote backend and the slots of the loaded local
// generation and embedding models.
//
// Building never fails: every file problem met on the way (a registry file, the outcome profiles,
// a benchmark priors file) is absorbed by its loader and at most reported as a diagnostic event
// under "kel_inference". The configuration, hardware profile, registry and local model table are
// fixed when the engine is built and are read without a lock; the outcome tracker and the two
// model slots each sit behind an asynchronous read-write lock, the breakers behind the router's
// mutex and the key pools behind the remote backend's own lock; the managed speech runtime last
// found ready sits behind an asynchronous mutex that serialises its installation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/mutex.h"
#include "core/async/rwlock.h"
#include "core/result.h"
#include "formats/inference_request.h"
#include "formats/inference_result.h"
#include "inference/backend/compute_device.h"
#include "inference/backend/embedding_model.h"
#include "inference/backend/local_model.h"
#include "inference/engine/speech_runtime.h"
#include "inference/inference_error.h"
#include "inference/registry/local_model_manager.h"
#include "inference/registry/model_registry.h"
#include "inference/remote/remote_backend.h"
#include "inference/routing/adaptive_router.h"
#include "inference/routing/outcome_tracker.h"

namespace kel::inference {

struct InferenceConfig {
  std::optional<ComputeDevice> device;  // unset: the CPU
  std::filesystem::path models_dir;
  std::string recommended_local_model;
  std::string embedding_model = "Qwen3-Embedding-0.6B";
  std::string generation_model = "Qwen3-0.6B";
  std::optional<std::string> preferred_generation_model;
  std::optional<std::string> preferred_embedding_model;
  std::optional<std::string> preferred_classify_model;
};

// `models_dir` is `default_models_dir()` (~/.kel/models, with a private fallback when there is
// no home directory); the recommended local model is the detected hardware profile's.
InferenceConfig default_inference_config();

// The outcome tracker behind its lock: exclusive for the record operations, shared for routing
// and saving.
struct SharedOutcomeTracker {
  async::RwLock lock;
  OutcomeTracker tracker;
};

// The loaded local generation model, or none. Generations hold the write lock while they run,
// because they clear and refill the model's key/value cache. The two counts change under the
// write lock; a local stream, which gives the lock up while its consumer is behind, reads them to
// know whether the model and its cache are still as it left them.
struct GenerationSlot {
  async::RwLock lock;
  std::unique_ptr<LocalModel> model;
  std::uint64_t loads = 0;  // models loaded or dropped: names the model the slot holds now
  std::uint64_t runs = 0;   // generations that used the model's cache
};

// The loaded embedding model, or none. It fills once and is never emptied or replaced; every
// embedding holds the write lock, because it clears and refills the model's caches.
struct EmbeddingSlot {
  async::RwLock lock;
  std::unique_ptr<EmbeddingModel> model;
};

// Which speech models an engine favours: a preferred name per capability and source group
// (local kinds, or remote_api, ollama and proprietary), whether local kinds rank before cloud
// ones, and whether cloud and ollama models may serve speech when a local one exists. Fixed
// when the engine is built; the defaults are the only settings the runtime makes.
struct SpeechPreferences {
  std::optional<std::string> local_stt_model;
  std::optional<std::string> local_tts_model;
  std::optional<std::string> remote_stt_model;
  std::optional<std::string> remote_tts_model;
  bool prefer_local_speech = false;
  bool allow_remote_speech = true;
};

// The speech runtime last found ready, or none; only `speech::ensure_speech_runtime` touches it.
struct SpeechRuntimeSlot {
  async::Mutex lock;
  std::optional<SpeechRuntime> runtime;
};

struct InferenceEngine {
  InferenceConfig config;
  SpeechPreferences speech;
  HardwareProfile hardware;
  UnifiedRegistry registry;
  LocalModelManager local_models;
  AdaptiveRouter router;
  std::shared_ptr<SharedOutcomeTracker> outcomes;
  std::unique_ptr<remote::RemoteBackend> remote;
  std::shared_ptr<GenerationSlot> generation_backend;
  std::shared_ptr<EmbeddingSlot> embedding_backend;
  std::shared_ptr<SpeechRuntimeSlot> speech_runtime;
};

using EngineHandle = std::shared_ptr<InferenceEngine>;

// `remote_limits` bounds every remote exchange of the engine (tests shorten them).
EngineHandle new_inference_engine(InferenceConfig config, remote::RemoteLimits remote_limits = {});

// The built-in local models in table order, each with whether its "model.gguf" is present now.
std::vector<formats::LocalModelInfo> list_local_models(const InferenceEngine& engine);
// Every registry entry as a summary, in ascending byte order of id.
std::vector<formats::ModelSummary> list_models_unified(const InferenceEngine& engine);
// Deletes the directory of a registered model (by exact id, else by name ignoring ASCII case);
// the registry entry stays. A model never downloaded is removed without effect. A name that is
// not a single path component is refused and nothing is deleted; a symbolic link in the model's
// place is removed itself, never followed.
using EngineStatus = Result<void, InferenceError>;
EngineStatus remove_model(const InferenceEngine& engine, std::string_view id_or_name);

}  // namespace kel::inference
