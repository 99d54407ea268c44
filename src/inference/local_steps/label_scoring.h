// Classification by text matching: the prompt that lists the candidate labels, the reading of the
// model's answer, and one score per label.
//
// A label scores 1.0 when its lower-cased form equals the answer, 0.8 when the answer contains
// it, else 0.5 times the share of its words that occur somewhere in the answer (0.0 for a label
// without words). `rank_label_scores` orders the list highest first (equal scores keep request
// order) and divides by the sum when the sum is positive, so matched scores add up to 1. Labels
// come back exactly as given; only the comparison ignores case. Pure functions; none fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/inference_result.h"

namespace kel::inference {

// "1. first", "2. second", ...: one line per label, in order.
std::vector<std::string> number_labels(const std::vector<std::string>& labels);

// The instruction with the numbered labels (joined by line feeds) and the text filled in.
std::string build_classify_prompt(const std::vector<std::string>& labels, std::string_view text);

// The generated text without surrounding white space, fully lower-cased.
std::string classification_answer(std::string_view generated);

std::vector<formats::LabelScore> score_labels(const std::vector<std::string>& labels,
                                              std::string_view answer);

void rank_label_scores(std::vector<formats::LabelScore>& scores);

}  // namespace kel::inference
