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
//
// The engine's operations, and the files that hold them:
//   building the engine, its model tables, removing a model    here (inference_engine.cpp)
//   embedding, classification, reranking, routing queries      here, each in a section below
//   generation with its model choice and fallbacks             generate_road.h
//   streamed generation                                        generate_stream.h
//   the local generation slot                                  generation_slot.h
//   candidate models for a capability (speech, images)         capability_choice.h
//   the statistics files rewritten after a call                stats_autosave.h
//   transcription and synthesis                                ../speech/speech_to_text.h,
//                                                              ../speech/text_to_speech.h
//   the registry file and model downloads                      ../registry/models_json.h,
//                                                              ../registry/model_pull.h
//   the engine runtime's inference tools ("infer", "embed"...)  ../tools/inference_tools.h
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
#include "core/async/task.h"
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
#include "inference/routing/routing_decision.h"

namespace kel::inference {

// ---- The engine and its parts (inference_engine.cpp) ----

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

// The loaded local generation model, or none, and which generation its key/value cache holds
// (defined in generation_slot.cpp).
//
// A generation needs the model to itself, since it clears and refills the cache: it runs in a
// `Turn`, which holds the slot's write lock. Taking a turn names a new generation, and from then
// on the slot counts the cache as that generation's, whatever it held before; so nothing uses
// the model without the slot knowing whose state its cache holds. A generation that gives its
// turn up for a while (a stream whose consumer is behind) takes it back with `resume`, which
// tells whether the model is still the one it began on and whether the cache still holds what
// it left there: after any other turn meanwhile (another generation, one interrupted half-way, a
// load) the cache is lost to it and must be fed again.
class GenerationSlot {
 public:
  class Turn;
  enum class Resumed { cache_kept, cache_lost, model_gone };

  // Whether a model is loaded, looked at under the read lock.
  async::Task<bool> loaded();
  // A new generation's turn, once the write lock is free.
  async::Task<Turn> take_turn();

 private:
  async::RwLock lock_;
  std::unique_ptr<LocalModel> model_;
  std::uint64_t models_ = 0;        // models loaded or dropped: names the model held now
  std::uint64_t generations_ = 0;   // turns taken: names the newest generation
  std::uint64_t cache_holder_ = 0;  // the generation whose state the cache holds
};

class GenerationSlot::Turn {
 public:
  Turn(Turn&&) noexcept = default;
  Turn& operator=(Turn&&) noexcept = default;

  // The loaded model while the turn is held (not paused); null when the slot is empty.
  LocalModel* model() const;
  // Puts a freshly loaded model in the slot, or empties it.
  void load(std::unique_ptr<LocalModel> model);
  void drop();
  // Gives the write lock up until `resume`; the turn's generation keeps its name.
  void pause();
  // Takes the write lock back for the same generation.
  async::Task<Resumed> resume();

 private:
  friend class GenerationSlot;
  Turn(GenerationSlot& slot, async::RwLock::Guard writing, std::uint64_t generation);

  GenerationSlot* slot_;
  async::RwLock::Guard writing_;
  std::uint64_t generation_;
  std::uint64_t model_;  // the model the generation began on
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

// ---- Embedding (embedding_slot.cpp) ----
// Embedding on the engine's one local embedding model, loaded on first use and kept for the
// engine's life.
//
// `ensure_embedding_backend` looks under the read lock, then again under the write lock, and only
// an empty slot fetches (when missing) and loads the model named by `preferred_embedding_model`,
// else `embedding_model`; the write lock is held across the fetch and the load, so concurrent
// first callers load once. A failed fetch or load leaves the slot empty, and the next call tries
// again. The request's `model` does not choose the backend: there is one embedding model per
// engine, and the name is read only when it loads.
//
// `embed` ensures the backend (also for an empty list of texts), then embeds every text in order
// under the write lock: as a query ("Instruct: {}\nQuery: {}" with the request's instruction,
// else "Retrieve relevant memory facts") when `is_query`, else unchanged. The first failing text
// ends the call with its error and no vectors; the loaded model stays. Each text is fed a prompt
// run at a time (EmbeddingPass) with a cancellation point after each run, where a call abandoned
// (Ctrl-C) stops, giving the write lock up.

inline constexpr std::string_view kDefaultQueryInstruction = "Retrieve relevant memory facts";

using Embeddings = std::vector<std::vector<float>>;
using EmbedOutcome = Result<Embeddings, InferenceError>;

async::Task<EngineStatus> ensure_embedding_backend(EngineHandle engine);

async::Task<EmbedOutcome> embed(EngineHandle engine, formats::EmbedRequest request);

// ---- Classification (classify.cpp) ----
// Classification of one text against candidate labels on the local generation model.
//
// The model is the request's, else `preferred_classify_model`, else the small-task tier choice
// (`route_small_task_model`, with the debug event "auto-routed classify request" and field model
// under "kel_inference"). It is loaded into the generation slot only when the slot is empty: a
// loaded model answers whatever the name. The labels are numbered into a fixed instruction that
// the model answers greedily in at most 32 tokens, with thinking switched off (the template's
// empty thinking block), so a reasoning block cannot use up the answer and leave every label at 0.
// The answer is scored by `score_labels` and ordered and normalised by `rank_label_scores`.
//
// Failures of the load or the generation are returned unchanged, with no scores; a slot emptied by
// a concurrent failure between the load and the generation gives "backend not initialized". An
// empty label list still runs the model and yields an empty list.

inline constexpr std::size_t kClassifyMaxTokens = 32;

using ClassifyOutcome = Result<std::vector<formats::LabelScore>, InferenceError>;

async::Task<ClassifyOutcome> classify(EngineHandle engine, formats::ClassifyRequest request);

// The generation request classification runs: the numbered-label prompt, the request's model,
// greedy, at most 32 tokens, thinking off.
formats::GenerateRequest classification_request(const formats::ClassifyRequest& request);

// ---- Reranking (rerank.cpp) ----
// Reranking of candidate documents against a query with a reranker chat model of the
// Qwen3-Reranker kind: one greedy generation of at most 3 tokens per document through the
// generate road, with the reranker's id as the explicit model, each answer read as yes (1.0),
// no (0.0) or neither (0.5, with a warning).
//
// The reranker is looked up by name (ignoring ASCII case) first, then by exact id, and must
// declare the rerank capability; no reranker is chosen automatically. Documents are scored one
// after another; the first failed generation ends the call with its error and no ranking. The
// ranking is highest score first, equal scores by position, cut to `top_n` when given, and
// names the reranker in `model_used`. An empty document list is an empty ranking without
// `model_used`, before any other check. A local reranker is answered by whatever model sits in
// the generation slot, as every local generation is.

inline constexpr std::string_view kDefaultRerankInstruction =
    "Given a web search query, retrieve relevant passages that answer the query";

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> model;  // the reranker's name or id
  std::optional<std::uint64_t> top_n;
  std::optional<std::string> instruction;  // absent: the default; empty is used as it is
};

using RerankOutcome = Result<formats::RerankResult, InferenceError>;

async::Task<RerankOutcome> rerank(EngineHandle engine, RerankRequest request);

// ---- Routing queries (routing_queries.cpp) ----
// What the engine would do, without doing it: the routing decision for a prompt and the outcome
// statistics per model. Neither records an outcome, sends a request or fails.
//
// `route_model` with `preferred_generation_model` set answers without the router and without a
// lock: both model fields are the configured text as written, the context length is that of the
// model it names (by id, else by name ignoring ASCII case; 0 when unknown), the reason
// "preferred generation model override", strategy explicit, quality 0.5, no fallbacks and no
// compaction whatever the prompt's length. Otherwise it returns the adaptive router's decision
// (no tools, default options) made under the outcome tracker's read lock.
//
// `model_stats` copies every profile under the read lock, in the tracker's map order, with
// `quality_per_1k_tokens` recomputed from the quality and the token totals (0 without tokens).

inline constexpr std::string_view kPreferredModelOverrideReason =
    "preferred generation model override";

async::Task<RoutingDecision> route_model(EngineHandle engine, std::string prompt);

async::Task<std::vector<formats::ModelProfile>> model_stats(EngineHandle engine);

}  // namespace kel::inference
