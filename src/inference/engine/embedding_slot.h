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
// ends the call with its error and no vectors; the loaded model stays.
#pragma once

#include <vector>

#include "core/async/task.h"
#include "core/result.h"
#include "formats/inference_request.h"
#include "inference/engine/inference_engine.h"

namespace kel::inference {

inline constexpr std::string_view kDefaultQueryInstruction = "Retrieve relevant memory facts";

using Embeddings = std::vector<std::vector<float>>;
using EmbedOutcome = Result<Embeddings, InferenceError>;

async::Task<EngineStatus> ensure_embedding_backend(EngineHandle engine);

async::Task<EmbedOutcome> embed(EngineHandle engine, formats::EmbedRequest request);

}  // namespace kel::inference
