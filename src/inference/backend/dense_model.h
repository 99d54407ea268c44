// The dense Qwen3 generation network (the `Dense` variant of `LocalModelWeights`):
// the shared Qwen3 stack with the "qwen3." metadata, the projections in their GGUF block
// formats, and the output projection "output.weight" (or the embedding table when the file has
// none). Its forward pass is the embedding model's followed by that projection.
#pragma once

#include <memory>
#include <span>

#include "inference/backend/gguf_file.h"
#include "inference/backend/logits.h"
#include "inference/backend/qwen3_decoder.h"

namespace kel::inference {

class DenseQwen3 {
 public:
  // Errors are the inner texts that model loading wraps as "load weights: {}".
  static Result<std::unique_ptr<DenseQwen3>> load(const GgufFile& file, int n_threads = 0);

  // Logits 1 x vocabulary of the last id; errors are wrapped as "forward: {}".
  Result<Logits> forward(std::span<const uint32_t> ids, uint64_t position);
  void clear_kv_cache() { stack_->clear_cache(); }
  Qwen3Stack& stack() { return *stack_; }

 private:
  explicit DenseQwen3(std::unique_ptr<Qwen3Stack> stack) : stack_(std::move(stack)) {}
  std::unique_ptr<Qwen3Stack> stack_;
};

}  // namespace kel::inference
