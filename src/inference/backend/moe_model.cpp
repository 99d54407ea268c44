/*
 * Loads the expert network by handing fixed options to the shared Qwen3 stack.
 */
#include "inference/backend/moe_model.h"

namespace kel::inference {

Result<std::unique_ptr<Qwen3MoeWeights>> Qwen3MoeWeights::load(const GgufFile& file,
                                                               int n_threads) {
  Qwen3LoadOptions options;
  options.prefix = kMoePrefix;
  options.token_embd_f32 = true;
  options.output_head = true;
  // An "output.weight" of the wrong shape or an unsupported type falls back to the table copy
  // instead of failing the load.
  options.tied_head_on_failure = true;
  options.n_threads = n_threads;
  auto stack = Qwen3Stack::load(file, options);
  if (!stack) return Err(stack.error());
  return std::unique_ptr<Qwen3MoeWeights>(new Qwen3MoeWeights(std::move(*stack)));
}

}  // namespace kel::inference
