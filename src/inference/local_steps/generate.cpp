/*
 * Builds the chat prompt, samples tokens from logits and drives a local model through a generation
 * one step at a time. A generation starts by encoding the prompt's tail into the list of fed ids;
 * steps then feed that list to the model in runs, draw the first token, and from there decode one
 * token, run it through the model and draw the next. The drawn token waits outside the fed list
 * until its forward pass succeeds, and the count of cached ids says where the next pass begins.
 * start must come before step, and the model's cache is shared with whoever else uses the model,
 * hence refill.
 */
#include "inference/local_steps/generate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <random>

#include "core/async/timer.h"
#include "core/unicode.h"

namespace kel::inference {

// One engine per thread needs no lock; it is seeded on the thread's first call.
uint32_t thread_random_u32() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

std::string format_qwen3_chat_prompt(std::string_view prompt,
                                     const std::optional<std::string>& context, ThinkingMode mode) {
  // A prompt that already holds the marker is taken as a finished template and returned unchanged,
  // so context and mode have no effect on it.
  if (prompt.find(kTemplateMarker) != std::string_view::npos) return std::string(prompt);
  // The switch ends the system text, whichever header was used. Mode off also prefills an empty,
  // closed think block after the assistant header, so the reply begins past it; auto adds neither.
  const std::string_view toggle = mode == ThinkingMode::on    ? "\n/think"
                                  : mode == ThinkingMode::off ? "\n/no_think"
                                                              : "";
  const std::string_view prefill = mode == ThinkingMode::off ? kThinkOffPrefill : "";
  std::string out;
  if (context) {
    out += kContextSystemHeader;
    out += *context;
  } else {
    out += kPlainSystemHeader;
  }
  out += toggle;
  out += kUserHeader;
  out += prompt;
  out += kAssistantHeader;
  out += prefill;
  return out;
}

namespace {

InferenceError tensor_error(const char* step, const std::string& text) {
  return InferenceError::inference(std::string(step) + ": " + text);
}

// Step 1: one logit per vocabulary entry, from 1 x V (or V, or 1 x L x V: the last row).
Result<std::vector<float>, InferenceError> last_row(const Logits& logits) {
  std::vector<size_t> shape = logits.shape;
  if (shape.empty()) return Err(tensor_error("squeeze", "logits have no dimensions"));
  // Drops the batch dimension: shape {1, 3, 5} becomes {3, 5}, and the last 5 of the 15 values are
  // returned. A shape of {1} is kept as a single logit.
  if (shape.size() > 1 && shape[0] == 1) shape.erase(shape.begin());
  const size_t total = std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>());
  if (total != logits.values.size())
    return Err(tensor_error("dtype", "shape does not match the values"));
  if (shape.size() == 1) return logits.values;
  // Zero rows would pass the size check with no values, and stepping back by the width would then
  // leave the buffer.
  if (shape.size() != 2 || shape[0] == 0)
    return Err(tensor_error("get last", "expected one or two dimensions"));
  const size_t width = shape[1];
  return std::vector<float>(logits.values.end() - static_cast<std::ptrdiff_t>(width),
                            logits.values.end());
}

// Sorts indices by value, largest first, stably; values that are not numbers come last.
std::vector<size_t> sorted_descending(const std::vector<float>& v) {
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The NaN cases keep this a strict weak ordering, which the sort requires; a plain > would treat
  // NaN as equal to every number.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (std::isnan(v[a])) return false;
    if (std::isnan(v[b])) return true;
    return v[a] > v[b];
  });
  return order;
}

}  // namespace

Result<uint32_t, InferenceError> sample_next_token(const Logits& logits,
                                                   const GenerateParams& params,
                                                   const RandomSource& random) {
  auto row = last_row(logits);
  if (!row) return Err(row.error());
  std::vector<float>& v = *row;
  if (v.empty()) return Err(tensor_error("argmax", "no logits"));

  if (params.temperature <= 0.0) {  // greedy; NaN is not <= 0
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i) {
      // A NaN in the lead gives way to the next entry, and a NaN never beats a number. The strict
      // > leaves ties to the lowest index.
      if (std::isnan(v[best]) || v[i] > v[best]) best = i;
    }
    return static_cast<uint32_t>(best);
  }
  // Temperatures below 1 widen the gaps between logits and those above 1 narrow them: at 0.5 a gap
  // of 1 becomes 2.
  const float inv = static_cast<float>(1.0 / params.temperature);
  for (float& x : v) x *= inv;

  // Zero turns this step off, and a top_k of the vocabulary size or more skips it, which also
  // keeps the index into order in range. Dropped entries become minus infinity, which the softmax
  // turns into probability 0.
  if (params.top_k != 0 && params.top_k < v.size()) {
    const std::vector<size_t> order = sorted_descending(v);
    const float threshold = v[order[static_cast<size_t>(params.top_k)]];
    for (float& x : v) {
      if (x < threshold) x = -std::numeric_limits<float>::infinity();
    }
  }

  // Subtracting the largest logit makes the greatest exponent 0, so exp cannot overflow; the
  // probabilities are unchanged by the shift.
  float m = -std::numeric_limits<float>::infinity();
  for (float x : v) {
    if (!std::isnan(x) && x > m) m = x;
  }
  float sum = 0.0f;
  for (float& x : v) {
    x = std::exp(x - m);
    sum += x;
  }
  for (float& x : v) x /= sum;

  if (params.top_p < 1.0) {  // NaN fails the comparison and skips the step
    const float top_p = static_cast<float>(params.top_p);
    const std::vector<size_t> order = sorted_descending(v);
    std::vector<bool> keep(v.size(), false);
    float running = 0.0f;
    for (size_t i : order) {
      // The token is kept before the sum is tested, so the one that crosses top_p stays and at
      // least one always does. With 0.5, 0.3, 0.2 and top_p 0.6, the sum reaches 0.8 at the second
      // token; the two kept are rescaled to 0.625 and 0.375.
      running += v[i];
      keep[i] = true;
      if (running > top_p) break;
    }
    float total = 0.0f;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!keep[i]) v[i] = 0.0f;
      total += v[i];
    }
    if (total > 0.0f) {
      for (float& x : v) x /= total;
    }
  }

  // The top 24 bits fit a float exactly, so r lies in [0, 1) and cannot round up to 1. The walk
  // below returns the first index whose running sum reaches r: with 0.625 and 0.375, r = 0.5 gives
  // index 0 and r = 0.7 gives index 1.
  const float r = static_cast<float>(random() >> 8) * (1.0f / 16777216.0f);
  float cumulative = 0.0f;
  for (size_t i = 0; i < v.size(); ++i) {
    cumulative += v[i];
    if (cumulative >= r) return static_cast<uint32_t>(i);
  }
  // Reached when rounding leaves the full sum just under r, or a NaN makes the comparisons fail.
  // Takes the most probable entry, the last one on a tie.
  size_t best = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] >= v[best]) best = i;
  }
  return static_cast<uint32_t>(best);
}

bool model_has_capability(const formats::ModelSchema& schema, formats::ModelCapability capability) {
  return std::find(schema.capabilities.begin(), schema.capabilities.end(), capability) !=
         schema.capabilities.end();
}

std::string strip_think_blocks(std::string_view text, ThinkingMode mode) {
  if (mode == ThinkingMode::on) return std::string(text);
  // Cuts through the first closing tag whether or not an opening tag precedes it:
  // "<think>x</think>\n\nHi" gives "Hi".
  if (size_t close = text.find(kThinkCloseTag); close != std::string_view::npos) {
    return std::string(core::trim_white_space_start(text.substr(close + kThinkCloseTag.size())));
  }
  // An opening tag without a close means the reply ended while still reasoning, so there is no
  // answer to return.
  if (text.find(kThinkOpenTag) != std::string_view::npos) return {};
  return std::string(text);
}

namespace {

// True when `text` contains a stop string that ends at or after `fresh_from`. The empty stop
// string is found in every text, also when the newest token decoded to nothing.
bool contains_new_stop(const std::string& text, size_t fresh_from,
                       const std::vector<std::string>& stops) {
  for (const std::string& s : stops) {
    if (s.empty()) return true;
    // Starts at the earliest place where a match still includes a fresh byte: with fresh_from 10
    // and a stop of 4 bytes, that is 7, covering bytes 7 to 10. The first branch also prevents
    // unsigned underflow for long stops.
    const size_t from = fresh_from >= s.size() ? fresh_from - s.size() + 1 : 0;
    if (text.find(s, from) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The reserve is at most a quarter of the window, so the subtraction cannot underflow: a window of
// 4096 leaves 3840 for max_tokens 256, and 3072 for 5000.
uint64_t local_prompt_room(uint64_t window, uint64_t max_tokens) {
  return window - std::min(max_tokens, window / 4);
}

std::optional<std::string> local_cut_notice(const Tokenizer::Tail& tail, size_t prompt_bytes,
                                            uint64_t window) {
  const std::string kept = std::to_string(tail.ids.size());
  const std::string context = " tokens (context_length=" + std::to_string(window) + ")\n";
  if (!tail.read_all)
    return "[kel-inference] truncating prompt of " + std::to_string(prompt_bytes) +
           " bytes to its last " + kept + context;
  if (tail.total <= tail.ids.size()) return std::nullopt;
  return "[kel-inference] truncating prompt from " + std::to_string(tail.total) + " to " + kept +
         context;
}

LocalGeneration::LocalGeneration(LocalModel& model, const GenerateRequest& request,
                                 const RandomSource& random)
    : model_(model), request_(request), random_(random), decoder_(*model.tokenizer, true) {}

Result<void, InferenceError> LocalGeneration::start(bool report_cut) {
  local_model_clear_kv_cache(model_);
  const std::string prompt =
      format_qwen3_chat_prompt(request_.prompt, request_.context, request_.params.thinking);
  const uint64_t window = local_model_window(model_);
  const uint64_t room = local_prompt_room(window, request_.params.max_tokens);
  auto encoded = local_model_encode_tail(model_, prompt, room);
  if (!encoded) return Err(encoded.error());
  if (encoded->ids.empty()) {
    // Nothing to feed means no logits to draw from; the first step then reports the end and the
    // answer is empty.
    ended_ = true;
    return {};
  }
  // Either id may be absent; an empty optional compares unequal to every token, so that end check
  // simply never matches.
  eos_ = eos_token_id(model_);
  im_end_ = local_model_token_id(model_, "<|im_end|>");
  if (auto notice = local_cut_notice(*encoded, prompt.size(), window); notice && report_cut)
    std::fputs(notice->c_str(), stderr);
  fed_ = std::move(encoded->ids);
  return {};
}

// Feeds the next run of ids the cache lacks, and returns an empty string rather than no value, so
// callers carry on.
Result<std::optional<std::string>, InferenceError> LocalGeneration::feed_run() {
  const std::span<const uint32_t> run = prompt_run(fed_, cached_);
  auto logits = local_model_forward(model_, run, cached_);
  if (!logits) return Err(logits.error());
  cached_ += run.size();
  // Only the run that completes the prompt draws a token. After a refill drawn_ is already true
  // and next_ still waits to be taken; drawing again would replace it and use up another random
  // value.
  if (!drawn_ && cached_ == fed_.size()) {
    auto next = sample_next_token(*logits, request_.params, random_);
    if (!next) return Err(next.error());
    next_ = *next;
    drawn_ = true;
  }
  return std::optional<std::string>(std::string());
}

Result<std::optional<std::string>, InferenceError> LocalGeneration::step() {
  if (!ended_ && cached_ < fed_.size()) return feed_run();
  // The pending token is tested before it is taken, so an end token is neither decoded nor
  // counted. Setting ended_ makes later calls return none as well.
  if (ended_ || taken_ >= request_.params.max_tokens || next_ == eos_ || next_ == im_end_) {
    ended_ = true;
    return std::optional<std::string>();
  }
  ++taken_;
  // Marks where this token's text begins, so the stop check can skip what earlier steps searched.
  const size_t before = decoder_.text().size();
  auto fresh = decoder_.push(next_);
  if (!fresh) return Err(InferenceError::tokenization(fresh.error()));
  // A stop string, or the file's last position taken (no pass can run past it), ends here.
  if ((!request_.params.stop.empty() &&
       contains_new_stop(decoder_.text(), before, request_.params.stop)) ||
      fed_.size() >= local_model_positions(model_)) {
    ended_ = true;
    return std::optional<std::string>(std::move(*fresh));
  }
  const uint32_t token = next_;
  auto logits = local_model_forward(model_, std::span(&token, 1), cached_);
  if (!logits) return Err(logits.error());
  // Recorded only after the pass succeeds, so fed_ and cached_ grow together and the next token's
  // position equals both.
  fed_.push_back(token);
  ++cached_;
  auto next = sample_next_token(*logits, request_.params, random_);
  if (!next) return Err(next.error());
  next_ = *next;
  return std::optional<std::string>(std::move(*fresh));
}

std::string LocalGeneration::finish() {
  return decoder_.finish();
}

std::string LocalGeneration::answer() const {
  return strip_think_blocks(decoder_.text(), request_.params.thinking);
}

// Only the cache and its count are reset; fed_, next_ and the decoded text stay, so the following
// steps replay the ids and then resume with the same pending token.
void LocalGeneration::refill() {
  local_model_clear_kv_cache(model_);
  cached_ = 0;
}

async::Task<Result<std::string, InferenceError>> run_local_generation(
    LocalModel& model, const GenerateRequest& request, RandomSource random) {
  LocalGeneration generation(model, request, random);
  if (auto started = generation.start(true); !started) co_return Err(started.error());
  while (true) {
    auto piece = generation.step();
    if (!piece) co_return Err(piece.error());
    // Tests for a missing value, not an empty string: prompt runs and tokens that end inside a
    // character give empty pieces, and the loop goes on.
    if (!*piece) break;
    co_await async::yield_now();
  }
  generation.finish();
  co_return generation.answer();
}

}  // namespace kel::inference
