// The Qwen3 mixture-of-experts generation network (the `Moe` variant of `LocalModelWeights`):
// the shared Qwen3 stack with the "qwen3moe." metadata (ten keys, among them the expert count E
// and the experts per token k), a 32-bit token table, the head "output.weight" (else a copy of
// the table in its block format), and in every layer the expert block of qwen3_decoder.h: a
// router dequantised to 32-bit floats, the expert tensors held and multiplied in their block
// formats. E = 0 runs the dense feed-forward in every layer and reads no router or expert
// tensor.
//
// Loading checks every tensor shape against E, the hidden size and the expert width, and
// refuses a key/value head count of 0; a k above the router's row count loads and fails each
// forward pass, before anything reaches ggml.
#pragma once

#include <memory>
#include <span>

#include "inference/backend/gguf_file.h"
#include "inference/backend/logits.h"
#include "inference/backend/qwen3_decoder.h"

namespace kel::inference {

class Qwen3MoeWeights {
 public:
  // Errors are the inner texts that model loading wraps as "load moe weights: {}".
  static Result<std::unique_ptr<Qwen3MoeWeights>> load(const GgufFile& file, int n_threads = 0);

  // Logits 1 x vocabulary of the last id; errors are wrapped as "forward moe: {}".
  Result<Logits> forward(std::span<const uint32_t> ids, uint64_t position) {
    return forward_logits(*stack_, ids, position);
  }
  void clear_kv_cache() { stack_->clear_cache(); }
  Qwen3Stack& stack() { return *stack_; }

 private:
  explicit Qwen3MoeWeights(std::unique_ptr<Qwen3Stack> stack) : stack_(std::move(stack)) {}
  std::unique_ptr<Qwen3Stack> stack_;
};

}  // namespace kel::inference
