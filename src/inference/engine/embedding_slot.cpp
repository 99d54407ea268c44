/*
 * Turns texts into vectors on a model shared by the whole engine. `embed` first has
 * `ensure_embedding_backend` fill the slot, then takes the write lock and runs one pass per text,
 * so output positions match input positions.
 */
#include "inference/engine/inference_engine.h"

#include "core/async/timer.h"
#include "inference/registry/local_model_files.h"

namespace kel::inference {

async::Task<EngineStatus> ensure_embedding_backend(EngineHandle engine) {
  EmbeddingSlot& slot = *engine->embedding_backend;
  {
    // This guard must end with its block: asking for the write lock while still holding the read
    // lock would make the call wait for itself.
    auto reading = co_await slot.lock.read();
    if (slot.model) co_return EngineStatus{};
  }
  auto writing = co_await slot.lock.write();
  if (slot.model) co_return EngineStatus{};
  const InferenceConfig& config = engine->config;
  std::string name = config.preferred_embedding_model.value_or(config.embedding_model);
  auto dir = co_await ensure_local_model_files(engine->local_models, std::move(name));
  if (!dir) co_return Err(dir.error());
  auto loaded = load_embedding_model(dir->string(), config.device.value_or(ComputeDevice::cpu()));
  if (!loaded) co_return Err(loaded.error());
  slot.model = std::move(*loaded);
  co_return EngineStatus{};
}

async::Task<EmbedOutcome> embed(EngineHandle engine, formats::EmbedRequest request) {
  if (auto ready = co_await ensure_embedding_backend(engine); !ready) co_return Err(ready.error());
  // The view points into `request`, which the coroutine owns by value, so it stays valid across
  // every suspension below.
  const std::string_view instruction =
      request.instruction ? std::string_view(*request.instruction) : kDefaultQueryInstruction;
  EmbeddingSlot& slot = *engine->embedding_backend;
  // Held across the yields too, so no other call can run its passes on the shared model between
  // two steps.
  auto writing = co_await slot.lock.write();
  Embeddings vectors;
  vectors.reserve(request.texts.size());
  for (const std::string& text : request.texts) {
    EmbeddingPass pass(*slot.model);
    auto started =
        request.is_query ? pass.start(embedding_query_text(text, instruction)) : pass.start(text);
    if (!started) co_return Err(started.error());
    // A cancellation point after every run: a call abandoned there (Ctrl-C) stops between two.
    while (!pass.done()) {
      if (auto fed = pass.step(); !fed) co_return Err(fed.error());
      co_await async::yield_now();
    }
    vectors.push_back(pass.vector());
  }
  co_return vectors;
}

}  // namespace kel::inference
