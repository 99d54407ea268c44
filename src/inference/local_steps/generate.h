// The pure steps of local generation and the generation loop over a LocalModel
// that the inference engine runs (`run_local_generation`).
//
//   format_qwen3_chat_prompt   the Qwen3 chat template with the thinking switch and prefill
//   sample_next_token          greedy, or temperature, top-k, top-p and a uniform draw
//   strip_think_blocks         removes the reasoning from a reply unless thinking is on
//
// The sampler's random source is injectable; by default each thread has its own generator
// seeded from the operating system (no seed can be given, so sampling is not reproducible).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "core/result.h"
#include "formats/inference_request.h"
#include "formats/model_schema.h"
#include "inference/backend/local_model.h"
#include "inference/backend/logits.h"
#include "inference/inference_error.h"
#include "inference/tokenizer/tokenizer.h"

namespace kel::inference {

// The request records: `GenerateParams` (temperature, top_p, top_k, max_tokens, stop,
// thinking) and `ThinkingMode` ("auto", "on", "off").
using formats::GenerateParams;
using formats::GenerateRequest;
using formats::ThinkingMode;

// A source of uniform 32-bit values.
using RandomSource = std::function<uint32_t()>;
// The calling thread's generator, seeded from the operating system.
uint32_t thread_random_u32();

inline constexpr std::string_view kPlainSystemHeader =
    "<|im_start|>system\nYou are a helpful assistant.";
inline constexpr std::string_view kContextSystemHeader =
    "<|im_start|>system\nYou are a helpful assistant. Use the following context to inform your "
    "response.\n\n";
inline constexpr std::string_view kUserHeader = "<|im_end|>\n<|im_start|>user\n";
inline constexpr std::string_view kAssistantHeader = "<|im_end|>\n<|im_start|>assistant\n";
inline constexpr std::string_view kTemplateMarker = "<|im_start|>";
inline constexpr std::string_view kThinkOffPrefill = "<think>\n\n</think>\n\n";
inline constexpr std::string_view kThinkOpenTag = "<think>";
inline constexpr std::string_view kThinkCloseTag = "</think>";

std::string format_qwen3_chat_prompt(std::string_view prompt,
                                     const std::optional<std::string>& context, ThinkingMode mode);

Result<uint32_t, InferenceError> sample_next_token(const Logits& logits,
                                                   const GenerateParams& params,
                                                   const RandomSource& random = thread_random_u32);

std::string strip_think_blocks(std::string_view text, ThinkingMode mode);

// True when the schema's capabilities contain `capability` (the rerank road requires it).
bool model_has_capability(const formats::ModelSchema& schema, formats::ModelCapability capability);

// The context cut of local generation: room for min(max_tokens, a quarter of the window) answer
// tokens (8192 of the 32768) is kept free of the window (local_model_window), and a longer prompt
// keeps only its last tokens that fit (its head, system block first, is dropped). The prompt tokens
// kept at most:
uint64_t local_prompt_room(uint64_t window, uint64_t max_tokens);

// The notice line for the standard error stream when the prompt was cut to `tail`, none when
// it fit. When the whole prompt was encoded:
// "[kel-inference] truncating prompt from {n} to {kept} tokens (context_length={window})\n";
// when only its end was (a prompt far longer than the window):
// "[kel-inference] truncating prompt of {bytes} bytes to its last {kept} tokens
// (context_length={window})\n", on one line.
std::optional<std::string> local_cut_notice(const Tokenizer::Tail& tail, size_t prompt_bytes,
                                            uint64_t window);

// The loop over the request's prompt, context and params: clear, template, encode the prompt's
// tail that fits (never more of it: see Tokenizer::encode_tail), feed it in prompt runs
// (kPromptRunIds), sample until an end token, a stop string, max_tokens or the file's last
// position (the answer ends there rather than run past the model's context length), decode, strip
// reasoning. Decoding is incremental on UTF-8 boundaries and each stop-string check looks only at
// the newly decoded text (plus the longest stop string's length before it), never re-decoding
// the whole output.
//
// `LocalGeneration` is that loop one bounded piece of work at a time, for callers that stop
// between pieces or pass the text on as it grows. `start` clears, templates and encodes the tail
// that fits (writing the notice to stderr when `report_cut`). Each `step` is one forward pass:
// while the model's cache lacks some of the ids fed so far (the prompt at first, everything after
// `refill`), it feeds the next run of them and returns an empty piece; after that it keeps one
// token and returns the text it completed on a UTF-8 boundary (possibly empty), or none once
// generation has ended. `finish` returns the held-back rest of an incomplete character; `answer`
// is the whole decoded text with reasoning stripped. The pieces joined equal the decoded text.
// `refill` is for a caller that let another generation use the model between two steps: it
// clears the cache, and the next steps feed it again with every id fed so far before going on.
// The model and request must outlive the object.
class LocalGeneration {
 public:
  LocalGeneration(LocalModel& model, const GenerateRequest& request,
                  const RandomSource& random = thread_random_u32);
  Result<void, InferenceError> start(bool report_cut);
  Result<std::optional<std::string>, InferenceError> step();
  std::string finish();
  std::string answer() const;
  void refill();

 private:
  Result<std::optional<std::string>, InferenceError> feed_run();

  LocalModel& model_;
  const GenerateRequest& request_;
  RandomSource random_;
  StreamDecoder decoder_;
  std::optional<uint32_t> eos_;
  std::optional<uint32_t> im_end_;
  std::vector<uint32_t> fed_;  // every id fed to the model, in position order
  uint64_t cached_ = 0;        // how many of them the model's cache holds
  bool drawn_ = false;         // `next_` is drawn (the prompt has been fed once)
  uint32_t next_ = 0;
  uint64_t taken_ = 0;
  bool ended_ = false;
};

// The whole loop, with a cancellation point (async::yield_now) after every piece of work: a task
// abandoned there (Ctrl-C, a time-out) stops between two decode steps or prompt runs, leaving the
// model's cache as that piece left it. The model and request must outlive the task.
async::Task<Result<std::string, InferenceError>> run_local_generation(
    LocalModel& model, const GenerateRequest& request, RandomSource random = thread_random_u32);

}  // namespace kel::inference
