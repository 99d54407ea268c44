/*
 * Adapts an inference engine to the model interface of the memory engine by passing each request
 * on to the matching free function and returning its result or error unchanged.
 */
#include "memgine/inference_engine_handle.h"

#include "inference/engine/generate_road.h"
#include "inference/engine/inference_engine.h"

namespace kel::memgine {

namespace {

class InferenceEngineHandle final : public InferenceHandle {
 public:
  explicit InferenceEngineHandle(inference::EngineHandle engine) : engine_(std::move(engine)) {}

  async::Task<Result<Embeddings, inference::InferenceError>> embed(
      formats::EmbedRequest request) override {
    // The `inference::` prefix is needed: a bare `embed` would name this member itself. The same
    // holds for `generate_text`.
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

std::shared_ptr<InferenceHandle> inference_engine_handle(inference::EngineHandle engine) {
  return std::make_shared<InferenceEngineHandle>(std::move(engine));
}

}  // namespace kel::memgine
