/*
 * Turns texts into vectors in two ways behind one interface: by hashing words, or by running a
 * model loaded from a directory. The hashing embedder holds only its vector length and finishes
 * inside the coroutine. The model one moves its work to a blocking thread, where one mutex covers
 * both the first load and every run. Both refuse to generate text with the same error value, and
 * callers obtain them through the two factory functions at the end.
 */
#include "memgine/inference_handle.h"

#include <cmath>
#include <mutex>

#include "core/siphash.h"
#include "core/unicode.h"
#include "inference/backend/embedding_model.h"
#include "ir/vector_ops.h"

namespace kel::memgine {

namespace {

inference::InferenceError no_generation() {
  return inference::InferenceError::inference("this handle only embeds");
}

class HashedWordEmbedder final : public InferenceHandle {
 public:
  explicit HashedWordEmbedder(std::size_t dimensions) : dimensions_(dimensions) {}

  async::Task<Result<Embeddings, inference::InferenceError>> embed(
      formats::EmbedRequest request) override {
    Embeddings out;
    for (const std::string& text : request.texts) out.push_back(vector_of(text));
    co_return out;
  }

  async::Task<Result<std::string, inference::InferenceError>> generate_text(
      formats::GenerateRequest) override {
    co_return Err(no_generation());
  }

 private:
  std::vector<float> vector_of(const std::string& text) const {
    std::vector<float> v(dimensions_, 0.0f);
    // The position below is a remainder by `dimensions_`, so zero must leave before the loop.
    if (dimensions_ == 0) return v;
    // The words are views into `lowered`, which must outlive the loop.
    const std::string lowered = core::to_lower_case(text);
    for (std::string_view word : core::split_white_space(lowered)) {
      core::SipHasher13 hasher;
      hasher.write(word);
      std::uint64_t h = hasher.finish();
      // The remainder picks the position and the top bit the sign: with 64 dimensions, a hash of
      // 2^63 + 70 subtracts 1 at position 6.
      v[h % dimensions_] += (h >> 63) ? -1.0f : 1.0f;
    }
    return ir::l2_normalize(v);
  }
  std::size_t dimensions_;
};

class LocalEmbeddingHandle final : public InferenceHandle {
 public:
  explicit LocalEmbeddingHandle(std::string model_dir) : model_dir_(std::move(model_dir)) {}

  async::Task<Result<Embeddings, inference::InferenceError>> embed(
      formats::EmbedRequest request) override {
    auto shared = std::make_shared<formats::EmbedRequest>(std::move(request));
    // The job holds `this` as a plain pointer, so the handle must stay alive until the await below
    // has finished.
    auto job = [this, shared] { return embed_now(*shared); };
    auto result = co_await async::spawn_blocking(std::move(job));
    co_return result;
  }

  async::Task<Result<std::string, inference::InferenceError>> generate_text(
      formats::GenerateRequest) override {
    co_return Err(no_generation());
  }

 private:
  Result<Embeddings, inference::InferenceError> embed_now(const formats::EmbedRequest& request) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!model_) {
      auto loaded = inference::load_embedding_model(model_dir_, inference::ComputeDevice::cpu());
      // `model_` is still null here, which is what makes the next request try the load again.
      if (!loaded) return Err(std::move(loaded).error());
      model_ = std::move(loaded).value();
    }
    Embeddings out;
    for (const std::string& text : request.texts) {
      auto vector =
          request.is_query
              ? inference::embedding_model_embed_query(
                    *model_, text, request.instruction.value_or("Retrieve relevant memory facts"))
              : inference::embedding_model_embed(*model_, text);
      // One failing text fails the whole request: the vectors made so far are dropped, so a caller
      // never sees a list shorter than its texts.
      if (!vector) return Err(std::move(vector).error());
      out.push_back(std::move(vector).value());
    }
    return out;
  }

  std::string model_dir_;
  std::mutex mutex_;
  std::unique_ptr<inference::EmbeddingModel> model_;
};

}  // namespace

std::shared_ptr<InferenceHandle> hashed_word_embedder(std::size_t dimensions) {
  return std::make_shared<HashedWordEmbedder>(dimensions);
}

std::shared_ptr<InferenceHandle> local_embedding_handle(std::string model_dir) {
  return std::make_shared<LocalEmbeddingHandle>(std::move(model_dir));
}

}  // namespace kel::memgine
