/*
 * Loads the shared Qwen3 stack with its output projection switched on and runs ids through it to
 * logits. The stack's load error is returned unchanged, before any model object is made.
 */
#include "inference/backend/dense_model.h"

namespace kel::inference {

Result<std::unique_ptr<DenseQwen3>> DenseQwen3::load(const GgufFile& file, int n_threads) {
  Qwen3LoadOptions options;
  options.prefix = "qwen3";
  options.output_head = true;
  options.n_threads = n_threads;
  auto stack = Qwen3Stack::load(file, options);
  if (!stack) return Err(stack.error());
  return std::unique_ptr<DenseQwen3>(new DenseQwen3(std::move(*stack)));
}

Result<Logits> DenseQwen3::forward(std::span<const uint32_t> ids, uint64_t position) {
  return forward_logits(*stack_, ids, position);
}

}  // namespace kel::inference
