// The Qwen3 embedding model: one text to one unit-length vector, the final-normed
// hidden state of the text's last token. `EmbeddingModelWeights` is the shared Qwen3 stack
// without an output projection, its embedding table dequantised to 32-bit floats at load.
//
// An `EmbeddingModel` is used by one caller at a time (embedding empties and fills the caches).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "inference/backend/compute_device.h"
#include "inference/backend/gguf_file.h"
#include "inference/backend/qwen3_decoder.h"
#include "inference/inference_error.h"
#include "inference/tokenizer/tokenizer.h"

namespace kel::inference {

class EmbeddingModelWeights {
 public:
  enum class Dtype { F32, F16 };
  // Errors are the inner texts of "load embedding weights: {}".
  static Result<std::unique_ptr<EmbeddingModelWeights>> load(const GgufFile& file,
                                                             int n_threads = 0);

  // ids of shape batch x L (row-major); only batch 1 is accepted. Returns the hidden vector
  // of the last position.
  Result<std::vector<float>> forward(std::span<const uint32_t> ids, size_t batch,
                                     uint64_t position);
  void clear_kv_cache() { stack_->clear_cache(); }
  // "general.dtype": 0 selects F32, anything else F16. The rotary table and the mask are
  // 32-bit whatever it says (a mend of the original, whose 16-bit table lost precision).
  Dtype dtype() const { return dtype_; }
  Qwen3Stack& stack() { return *stack_; }

 private:
  EmbeddingModelWeights(std::unique_ptr<Qwen3Stack> stack, Dtype dtype)
      : stack_(std::move(stack)), dtype_(dtype) {}
  std::unique_ptr<Qwen3Stack> stack_;
  Dtype dtype_;
};

class EmbeddingModel {
 public:
  std::unique_ptr<EmbeddingModelWeights> weights;
  std::unique_ptr<Tokenizer> tokenizer;
  ComputeDevice device;
};

Result<std::unique_ptr<EmbeddingModel>, InferenceError> load_embedding_model(
    const std::string& model_dir, const ComputeDevice& device);
Result<std::vector<uint32_t>, InferenceError> embedding_model_encode(const EmbeddingModel& model,
                                                                     std::string_view text);
// One text's vector, a prompt run (kPromptRunIds) at a time, for a caller that may stop between
// two runs. `start` clears the caches and encodes the text; a text of more tokens than the window
// (local_window) is shortened to its last tokens, encoding no more of it than those
// (Tokenizer::encode_tail), and need not outlive the call. Each `step` feeds the next run, until
// `done`; `vector` is then the text's unit vector (zeros for a text of no ids).
class EmbeddingPass {
 public:
  explicit EmbeddingPass(EmbeddingModel& model) : model_(model) {}
  Result<void, InferenceError> start(std::string_view text);
  bool done() const { return fed_ == ids_.size(); }
  Result<void, InferenceError> step();
  std::vector<float> vector() const;

 private:
  EmbeddingModel& model_;
  std::vector<uint32_t> ids_;
  uint64_t fed_ = 0;
  std::vector<float> hidden_;  // the last position's, once every id is fed
};

// The text's vector: an EmbeddingPass run to its end.
Result<std::vector<float>, InferenceError> embedding_model_embed(EmbeddingModel& model,
                                                                 std::string_view text);
// The text a query is embedded as: "Instruct: {instruction}\nQuery: {text}".
std::string embedding_query_text(std::string_view text, std::string_view instruction);
Result<std::vector<float>, InferenceError> embedding_model_embed_query(
    EmbeddingModel& model, std::string_view text, std::string_view instruction);

}  // namespace kel::inference
