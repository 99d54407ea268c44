/*
 * Turns a classification request into a prompt and the reply into ranked scores. The reply goes
 * through classification_answer first, then score_labels compares each label with it, and
 * rank_label_scores sorts and normalises the result. The steps share no state, so the caller has
 * to keep that order.
 */
#include "inference/local_steps/label_scoring.h"

#include <algorithm>

#include "core/unicode.h"

namespace kel::inference {

namespace {

// Only the label is lower-cased here, so the answer must already be lower case or matches are
// missed.
double score_label(std::string_view label, std::string_view answer) {
  const std::string lowered = core::to_lower_case(label);
  if (lowered == answer) return 1.0;
  if (answer.find(lowered) != std::string_view::npos) return 0.8;
  // The words are views into lowered, which must stay alive until the count is done.
  const std::vector<std::string_view> words = core::split_white_space(lowered);
  if (words.empty()) return 0.0;
  const auto found = std::ranges::count_if(words, [answer](std::string_view word) {
    return answer.find(word) != std::string_view::npos;
  });
  // For "Very Positive" against "positive", one of two words is found, giving 1 / 2 * 0.5 = 0.25.
  return static_cast<double>(found) / static_cast<double>(words.size()) * 0.5;
}

}  // namespace

std::vector<std::string> number_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> lines;
  lines.reserve(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i)
    lines.push_back(std::to_string(i + 1) + ". " + labels[i]);
  return lines;
}

std::string build_classify_prompt(const std::vector<std::string>& labels, std::string_view text) {
  std::string listed;
  for (const std::string& line : number_labels(labels)) {
    if (!listed.empty()) listed += '\n';
    listed += line;
  }
  return "Classify the following text into one of these categories:\n" + listed +
         "\n\nText: " + std::string(text) +
         "\n\nRespond with ONLY the category name, nothing else.";
}

std::string classification_answer(std::string_view generated) {
  return core::to_lower_case(core::trim_white_space(generated));
}

std::vector<formats::LabelScore> score_labels(const std::vector<std::string>& labels,
                                              std::string_view answer) {
  std::vector<formats::LabelScore> scores;
  scores.reserve(labels.size());
  for (const std::string& label : labels) scores.push_back({label, score_label(label, answer)});
  return scores;
}

void rank_label_scores(std::vector<formats::LabelScore>& scores) {
  std::ranges::stable_sort(scores, [](const formats::LabelScore& a, const formats::LabelScore& b) {
    return a.score > b.score;
  });
  double sum = 0.0;
  for (const formats::LabelScore& entry : scores) sum += entry.score;
  // With no match at all the zeros stay as they are, which avoids dividing by zero.
  if (sum <= 0.0) return;
  // Scores of 1.0 and 0.25 sum to 1.25 and become 0.8 and 0.2.
  for (formats::LabelScore& entry : scores) entry.score /= sum;
}

}  // namespace kel::inference
