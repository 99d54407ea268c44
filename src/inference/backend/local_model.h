// LocalModel: a Qwen3-family text-generation model running in-process on the CPU.
//
// Loaded from a model directory holding "model.gguf" and "tokenizer.json"; after loading no
// file stays open. It offers what a token-by-token generation loop needs: encoding, decoding,
// special-token ids, one forward pass over a run of ids at a position, and cache clearing.
// Forward and clearing need exclusive use; encoding, decoding and lookups only read.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "inference/backend/compute_device.h"
#include "inference/backend/dense_model.h"
#include "inference/backend/logits.h"
#include "inference/backend/moe_model.h"
#include "inference/inference_error.h"
#include "inference/tokenizer/tokenizer.h"

namespace kel::inference {

// The network: the dense Qwen3 model or the mixture-of-experts model.
using LocalModelWeights =
    std::variant<std::unique_ptr<DenseQwen3>, std::unique_ptr<Qwen3MoeWeights>>;

struct LocalModel {
  std::unique_ptr<Tokenizer> tokenizer;
  LocalModelWeights weights;
  ComputeDevice device;
};

struct LocalModelOptions {
  int n_threads = 0;  // ggml worker threads; 0: chosen per pass (thread_choice.h)
};

Result<std::unique_ptr<LocalModel>, InferenceError> load_local_model(
    const std::string& model_dir, const ComputeDevice& device,
    const LocalModelOptions& options = {});
Result<std::vector<uint32_t>, InferenceError> local_model_encode(const LocalModel& model,
                                                                 std::string_view text);
// The last `limit` ids of `local_model_encode(text)`, encoding only the text's end that they
// need (Tokenizer::encode_tail).
Result<Tokenizer::Tail, InferenceError> local_model_encode_tail(const LocalModel& model,
                                                                std::string_view text,
                                                                size_t limit);
// The positions the loaded file's rotary table holds: its own context length.
uint64_t local_model_positions(LocalModel& model);
// The window its prompts are fitted into (local_window of the loaded file).
uint64_t local_model_window(LocalModel& model);
Result<std::string, InferenceError> local_model_decode(const LocalModel& model,
                                                       std::span<const uint32_t> ids);
std::optional<uint32_t> local_model_token_id(const LocalModel& model, std::string_view token);
// "<|endoftext|>", else "</s>", else none.
std::optional<uint32_t> eos_token_id(const LocalModel& model);
Result<Logits, InferenceError> local_model_forward(LocalModel& model, std::span<const uint32_t> ids,
                                                   uint64_t position);
void local_model_clear_kv_cache(LocalModel& model);

}  // namespace kel::inference
