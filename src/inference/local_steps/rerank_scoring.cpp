/*
 * Writes the prompt for a yes/no relevance question and converts the generated reply into a score.
 * The reply is lower-cased, stripped to letters, digits and spaces, split into words, and searched
 * from the front for a verdict.
 */
#include "inference/local_steps/rerank_scoring.h"

#include <cstddef>
#include <vector>

#include "core/ascii.h"
#include "core/trace.h"
#include "core/unicode.h"

namespace kel::inference {

namespace {

// A verdict after this many words is ignored, so "the answer is yes" counts but a later "yes" does
// not.
constexpr std::size_t kAnswerWordsRead = 5;

}  // namespace

std::string build_rerank_prompt(std::string_view instruction, std::string_view query,
                                std::string_view document) {
  std::string prompt = "<|im_start|>system\n";
  prompt += kRerankSystemText;
  prompt += "<|im_end|>\n<|im_start|>user\n<Instruct>: ";
  prompt += instruction;
  prompt += "\n<Query>: ";
  prompt += query;
  prompt += "\n<Document>: ";
  prompt += document;
  prompt += "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return prompt;
}

std::string ascii_alnum_or_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const core::Utf8Step step = core::decode_utf8_at(text, pos);
    const bool kept = step.length == 1 && core::is_ascii_alnum(text[pos]);
    // Writing a space instead of dropping the character keeps neighbours apart: "yes,no" stays two
    // words.
    out += kept ? text[pos] : ' ';
    pos += step.length;
  }
  return out;
}

float score_rerank_answer(std::string_view output, std::string_view model) {
  const std::string filtered = ascii_alnum_or_space(core::ascii_lowered(output));
  // The words point into filtered, so it has to outlive the loop.
  const std::vector<std::string_view> words = core::split_white_space(filtered);
  for (std::size_t i = 0; i < words.size() && i < kAnswerWordsRead; ++i) {
    // Whole words are compared, so "not" or "yesterday" decides nothing.
    if (words[i] == "yes") return 1.0f;
    if (words[i] == "no") return 0.0f;
  }
  core::trace_event(core::TraceLevel::warn, "kel_inference",
                    "rerank: first tokens contain neither `yes` nor `no`; returning neutral 0.5",
                    {{"model", model}, {"output", output}});
  return 0.5f;
}

}  // namespace kel::inference
