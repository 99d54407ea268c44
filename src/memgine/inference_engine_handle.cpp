#include "memgine/inference_engine_handle.h"

#include "inference/engine/embedding_slot.h"
#include "inference/engine/generate_road.h"

namespace kel::memgine {

namespace {

class EngineInferenceHandle final : public InferenceHandle {
 public:
  explicit EngineInferenceHandle(inference::EngineHandle engine) : engine_(std::move(engine)) {}

  async::Task<Result<Embeddings, inference::InferenceError>> embed(
      formats::EmbedRequest request) override {
    co_return co_await inference::embed(engine_, std::move(request));
  }

  async::Task<Result<std::string, inference::InferenceError>> generate_text(
      formats::GenerateRequest request) override {
    co_return co_await inference::generate_text(engine_, std::move(request));
  }

 private:
  inference::EngineHandle engine_;
};

}  // namespace

std::shared_ptr<InferenceHandle> engine_inference_handle(inference::EngineHandle engine) {
  return std::make_shared<EngineInferenceHandle>(std::move(engine));
}

}  // namespace kel::memgine
