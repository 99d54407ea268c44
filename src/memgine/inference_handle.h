// InferenceHandle: how the memory engine reaches models. The engine embeds
// queued nodes and asks for text only through this interface, so it never
// depends on a particular inference engine; failures are InferenceError
// values, whose display text is all the memory engine uses.
//
// Two implementations ship with the engine: `hashed_word_embedder` (every
// lower-cased word hashed to a direction, the sum normalised to unit length;
// deterministic, for tests and tools) and `local_embedding_handle` (a loaded
// embedding model run on the blocking pool). Neither generates text: their
// generate_text fails. Implementations must be safe to call from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/async/async.h"
#include "core/result.h"
#include "formats/inference_request.h"
#include "inference/inference_error.h"

namespace kel::memgine {

using Embeddings = std::vector<std::vector<float>>;

class InferenceHandle {
 public:
  virtual ~InferenceHandle() = default;
  // One vector per text, in text order.
  virtual async::Task<Result<Embeddings, inference::InferenceError>> embed(
      formats::EmbedRequest request) = 0;
  virtual async::Task<Result<std::string, inference::InferenceError>> generate_text(
      formats::GenerateRequest request) = 0;
};

// Vectors of `dimensions` floats: each word (runs split at white space,
// lower-cased) adds +1 or -1 at positions chosen by its hash; the sum is
// normalised. Empty texts give the zero vector.
std::shared_ptr<InferenceHandle> hashed_word_embedder(std::size_t dimensions = 64);

// Loads the embedding model of `model_dir` (model.gguf and tokenizer.json)
// on first use and keeps it; each request runs on the blocking pool, one at a
// time. A load failure is returned to every request until one succeeds.
std::shared_ptr<InferenceHandle> local_embedding_handle(std::string model_dir);

}  // namespace kel::memgine
