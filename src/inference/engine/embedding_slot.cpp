#include "inference/engine/inference_engine.h"

#include "inference/registry/local_model_files.h"

namespace kel::inference {

async::Task<EngineStatus> ensure_embedding_backend(EngineHandle engine) {
  EmbeddingSlot& slot = *engine->embedding_backend;
  {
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
  const std::string_view instruction =
      request.instruction ? std::string_view(*request.instruction) : kDefaultQueryInstruction;
  EmbeddingSlot& slot = *engine->embedding_backend;
  auto writing = co_await slot.lock.write();
  Embeddings vectors;
  vectors.reserve(request.texts.size());
  for (const std::string& text : request.texts) {
    auto vector = request.is_query ? embedding_model_embed_query(*slot.model, text, instruction)
                                   : embedding_model_embed(*slot.model, text);
    if (!vector) co_return Err(vector.error());
    vectors.push_back(std::move(*vector));
  }
  co_return vectors;
}

}  // namespace kel::inference
