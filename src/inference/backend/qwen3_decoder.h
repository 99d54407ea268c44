// The Qwen3 decoder stack shared by every local model.
//
// `Qwen3Stack` holds the weights of a Qwen3-shaped GGUF file in ggml tensors (projections in
// their GGUF block formats, norms dequantised to 32-bit floats), the rotary table, and one
// key/value cache per layer. `forward` runs token embedding, the causal mask, every decoder
// layer and the final RMS norm over a run of ids at a position, and returns either the last
// position's hidden vector (embedding model) or its logits through an output projection
// (dense and mixture-of-experts models). The models in dense_model.h, moe_model.h and
// embedding_model.h only choose the options.
//
// Feed-forward: with the prefix "qwen3moe" and a nonzero expert count E, every layer's
// feed-forward is an expert block: a 32-bit router, the choice of expert_routing.h, and the
// chosen experts' SwiGLU products run by ggml_mul_mat_id straight on the quantised expert
// tensors, over all tokens of the pass at once, summed with their weights. Otherwise (E = 0, or
// the prefix "qwen3") it is the dense SwiGLU.
//
// Memory: weights live in one CPU buffer (transparent huge pages asked for), quantised
// matrices that the CPU backend can repack (Q4_K on AVX2) in its repacking buffer, a tied head
// of such a type as its own repacked copy. The key/value caches are 32-bit floats, allocated
// for the positions needed and doubled as they grow (up to the context length), so short
// generations stay small; clearing keeps the memory and only resets the position count. The
// last forward graph is kept and serves the next run of the same shape: decoded tokens reuse
// one graph while their positions stay within a span of 256 (the cache past a token masked).
//
// Everything that would trip a ggml assertion (an id outside the vocabulary, positions past the
// rotary table, head counts that do not divide, an empty run) is checked before a graph is
// built and reported as an error text. Not thread-safe: a stack is used by one caller at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "inference/backend/gguf_file.h"
#include "inference/backend/logits.h"
#include "inference/backend/thread_choice.h"

struct ggml_tensor;

namespace kel::inference {

struct Qwen3Config {
  uint32_t head_count = 0;     // H, query heads
  uint32_t head_count_kv = 0;  // K, key/value heads
  uint32_t head_dim = 0;       // D
  uint32_t block_count = 0;
  uint32_t hidden = 0;
  uint32_t context_length = 0;  // C, positions of the rotary table
  double rms_eps = 0;
  double rope_base = 0;
  int64_t vocab = 0;  // rows of "token_embd.weight"
  int64_t ff = 0;     // feed-forward width, from the gate tensor's shape (dense layers)
  // Mixture of experts ("qwen3moe" only): E = 0 runs the dense feed-forward in every layer.
  uint32_t expert_count = 0;       // E
  uint32_t expert_used_count = 0;  // k, experts per token
  int64_t expert_ff = 0;           // expert width, from the gate experts' shape (first layer)
};

// The prefix whose files carry the two expert keys and hold expert blocks.
inline constexpr const char* kMoePrefix = "qwen3moe";

// Reads the architecture keys with the prefix, in a fixed order: eight for "qwen3", ten (the
// epsilon before the context length, then E and k) for "qwen3moe".
Result<Qwen3Config> read_qwen3_config(const GgufFile& file, const std::string& prefix);

// The window a prompt is fitted into on the CPU: 32768 tokens, or the file's own context length
// (the positions of its rotary table) when that is smaller.
inline constexpr uint64_t kLocalContextLength = 32768;
uint64_t local_window(const Qwen3Config& config);

// A prompt is fed to a stack in runs of at most this many ids, one forward pass each, so that its
// caller may stop between two: a prompt of the whole window is otherwise one pass of many seconds
// on the CPU. Runs of 128 feed a prompt of 512 to 4096 ids as fast as one pass or longer runs do
// on Qwen3-0.6B's shapes (runs of 64 were a quarter slower at 4096); there one run on 8 threads
// takes about a quarter of a second at a prompt's start, more as the cache grows. `prompt_run` is
// the run that follows the first `fed` of `ids` (empty once all are).
inline constexpr size_t kPromptRunIds = 128;
inline std::span<const uint32_t> prompt_run(std::span<const uint32_t> ids, uint64_t fed) {
  const size_t from = std::min<size_t>(fed, ids.size());
  return ids.subspan(from, std::min(kPromptRunIds, ids.size() - from));
}

// The rotary table: sin and cos of t * inv_freq[i] for t < C and i < D - D/2, in 32-bit floats
// (always, whatever "general.dtype" says).
struct RotaryTable {
  uint32_t positions = 0;
  uint32_t width = 0;  // n = D - floor(D / 2)
  std::vector<float> cos;
  std::vector<float> sin;

  static RotaryTable build(uint32_t head_dim, uint32_t context_length, double base);
};

struct Qwen3LoadOptions {
  std::string prefix = "qwen3";
  bool token_embd_f32 = false;  // dequantise "token_embd.weight" to a 32-bit table at load
  bool output_head = false;     // load "output.weight" (else tied to "token_embd.weight")
  // With a 32-bit table: the tied head is a copy of "token_embd.weight" in its block format,
  // made also when "output.weight" is present but cannot serve (wrong shape or type).
  bool tied_head_on_failure = false;
  int n_threads = 0;  // worker threads; 0: chosen per pass (thread_choice.h)
};

class Qwen3Stack {
 public:
  enum class Head { Hidden, Logits };

  static Result<std::unique_ptr<Qwen3Stack>> load(const GgufFile& file,
                                                  const Qwen3LoadOptions& options);
  ~Qwen3Stack();
  Qwen3Stack(const Qwen3Stack&) = delete;
  Qwen3Stack& operator=(const Qwen3Stack&) = delete;

  const Qwen3Config& config() const { return config_; }
  // Bytes of weights read per generated token: every matrix once (the embedding row aside),
  // of the expert tensors only the share of the k experts a token runs.
  uint64_t weight_bytes() const { return weight_bytes_; }
  // Matrices held in the CPU backend's repacking buffer (interleaved for its fastest kernels).
  size_t repacked_matrices() const { return repacked_; }

  // Runs ids at positions position ... position + ids.size() - 1 and returns the last
  // position's hidden vector (Head::Hidden, length hidden) or logits (Head::Logits, length
  // vocab). Appends ids.size() positions to every layer's cache.
  Result<std::vector<float>> forward(std::span<const uint32_t> ids, uint64_t position, Head head);
  // Empties every layer's cache.
  void clear_cache();
  // Positions held in the caches.
  uint64_t cached_positions() const { return cached_; }
  // Runs every later pass on `n_threads` workers; 0 goes back to the choice of thread_choice.h.
  void set_threads(int n_threads);
  // The workers a pass of `tokens` tokens would run on now.
  int pass_threads(int64_t tokens) { return threads_.for_tokens(tokens); }

 private:
  struct Impl;
  Qwen3Stack();
  Status check_forward(std::span<const uint32_t> ids, uint64_t position, Head head) const;
  Status ensure_cache(uint64_t positions);

  Qwen3Config config_;
  uint64_t weight_bytes_ = 0;
  size_t repacked_ = 0;
  uint64_t cached_ = 0;
  PassThreads threads_;
  std::unique_ptr<Impl> impl_;
};

// The logits of the last id as a 1 x vocabulary tensor (the generation models' forward pass).
Result<Logits> forward_logits(Qwen3Stack& stack, std::span<const uint32_t> ids, uint64_t position);

}  // namespace kel::inference
