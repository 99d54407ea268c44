// Added tokens of tokenizer.json ("added_tokens"): texts that map to one id each and are cut
// out of the input before normalisation (or after it, for tokens marked "normalized"), with the
// flags single_word, lstrip and rstrip. Matching is leftmost-longest, as in Hugging Face.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/value_fwd.h"
#include "core/result.h"

namespace kel::inference {

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// A piece of input: either text still to tokenize, or an added token's id.
struct InputPiece {
  std::string text;
  std::optional<uint32_t> token;
};

class AddedVocabulary {
 public:
  // Every id must be below `id_limit` (see token_id_limit).
  static Result<AddedVocabulary> from_json(const json::Value& list, uint32_t id_limit);

  // Cuts the tokens of one kind (normalized or not) out of `text`.
  void split(std::string_view text, bool normalized, std::vector<InputPiece>& out) const;
  bool has_normalized() const { return has_normalized_; }

  const AddedToken* by_id(uint32_t id) const;
  const AddedToken* by_content(std::string_view content) const;
  uint32_t max_id_plus_one() const { return max_id_plus_one_; }

 private:
  std::optional<std::pair<size_t, size_t>> match_at(std::string_view text, size_t pos,
                                                    bool normalized,
                                                    const AddedToken** token) const;
  std::vector<AddedToken> tokens_;
  std::unordered_map<uint32_t, size_t> by_id_;
  std::unordered_map<std::string, size_t> by_content_;
  std::array<std::vector<size_t>, 256> by_first_byte_;  // longest first
  bool has_normalized_ = false;
  uint32_t max_id_plus_one_ = 0;
};

}  // namespace kel::inference
