// The two ends of a yes/no reranking exchange with a Qwen3-Reranker chat model: the prompt for
// one (instruction, query, document) triple, and the score of the model's answer.
//
// The prompt carries the model family's chat turns and an empty thinking block, and ends where
// the answer begins; its parts are inserted unchanged. An answer scores 1.0 when "yes" comes
// before "no" among its first five words, 0.0 when "no" does, and 0.5 otherwise, with a warning
// event "rerank: first tokens contain neither `yes` nor `no`; returning neutral 0.5" (fields
// model and output) under "kel_inference". Words are the runs of ASCII letters and digits after
// ASCII lower-casing; every other character separates words. Pure functions; none fails.
#pragma once

#include <string>
#include <string_view>

namespace kel::inference {

inline constexpr std::string_view kRerankSystemText =
    "Judge whether the Document meets the requirements based on the Query and the Instruct "
    "provided. Note that the answer can only be \"yes\" or \"no\".";

std::string build_rerank_prompt(std::string_view instruction, std::string_view query,
                                std::string_view document);

// Every character (a whole UTF-8 sequence, or one maximal ill-formed part) that is not an ASCII
// letter or digit becomes one space.
std::string ascii_alnum_or_space(std::string_view text);

float score_rerank_answer(std::string_view output, std::string_view model);

}  // namespace kel::inference
