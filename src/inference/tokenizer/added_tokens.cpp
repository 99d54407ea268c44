/*
 * Loads a list of special texts and cuts their occurrences out of input, leaving the rest as plain
 * pieces. Loading stores the tokens in one vector and indexes them by position, so the indexes
 * stay valid as the vector grows. Splitting scans byte by byte, and at each position tests only
 * the tokens that start with that byte, longest first. Lookups return pointers into the vector,
 * valid only while the vocabulary lives unchanged.
 */
#include "inference/tokenizer/added_tokens.h"

#include <algorithm>

#include "core/json/value.h"
#include "core/unicode.h"
#include "inference/tokenizer/json_fields.h"

namespace kel::inference {
namespace {

bool is_space_byte(char c) {
  // An explicit ASCII list, so the result does not depend on the locale. Unicode spaces are not
  // stripped.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A word character for single_word: ASCII alphanumerics, '_', and every non-ASCII byte.
bool is_word_byte(unsigned char c) {
  return std::isalnum(c) || c == '_' || c >= 0x80;
}

}  // namespace

Result<AddedVocabulary> AddedVocabulary::from_json(const json::Value& list, uint32_t id_limit) {
  AddedVocabulary v;
  // A null list means no added tokens and gives an empty vocabulary, not an error.
  if (list.is_null()) return v;
  if (!list.is_array()) return Err(std::string("added_tokens is not a list"));
  for (const auto& t : list) {
    if (!t.is_object() || !t.contains("id") || !t["id"].is_number_unsigned() ||
        !t.contains("content") || !t["content"].is_string()) {
      return Err(std::string("added token without an id and a content"));
    }
    AddedToken a;
    a.content = t["content"].get<std::string>();
    // Read as 64 bits so that 4294967301 is refused by the limit instead of wrapping to 5.
    const uint64_t id = t["id"].get<uint64_t>();
    if (id >= id_limit) return Err(token_id_out_of_range("added token " + a.content, id, id_limit));
    a.id = static_cast<uint32_t>(id);
    // An empty token could match without consuming text, and split would then never advance.
    if (a.content.empty()) return Err(std::string("added token with empty content"));
    const std::pair<bool*, const char*> flags[] = {{&a.single_word, "single_word"},
                                                   {&a.lstrip, "lstrip"},
                                                   {&a.rstrip, "rstrip"},
                                                   {&a.normalized, "normalized"},
                                                   {&a.special, "special"}};
    for (const auto& [flag, key] : flags) {
      auto value = bool_member(t, key, false, "added token " + a.content);
      if (!value) return Err(value.error());
      *flag = *value;
    }
    v.has_normalized_ = v.has_normalized_ || a.normalized;
    // Cannot overflow: the id is below a 32-bit limit, so adding one still fits.
    v.max_id_plus_one_ = std::max(v.max_id_plus_one_, a.id + 1);
    const size_t index = v.tokens_.size();
    // For a repeated id or content, the later entry replaces the earlier one in these two maps.
    v.by_id_[a.id] = index;
    v.by_content_[a.content] = index;
    v.by_first_byte_[static_cast<unsigned char>(a.content[0])].push_back(index);
    v.tokens_.push_back(std::move(a));
  }
  for (auto& list_of : v.by_first_byte_) {
    // Longest first lets match_at stop at its first hit. The stable sort keeps list order among
    // equal lengths.
    std::stable_sort(list_of.begin(), list_of.end(), [&](size_t a, size_t b) {
      return v.tokens_[a].content.size() > v.tokens_[b].content.size();
    });
  }
  return v;
}

std::optional<std::pair<size_t, size_t>> AddedVocabulary::match_at(std::string_view text,
                                                                   size_t pos, bool normalized,
                                                                   const AddedToken** token) const {
  // Reads text[pos], so pos must be inside the text; the loop in split ensures this.
  for (size_t index : by_first_byte_[static_cast<unsigned char>(text[pos])]) {
    const AddedToken& t = tokens_[index];
    // compare stops at the end of the text, so a token longer than what remains is simply unequal.
    if (t.normalized != normalized || text.compare(pos, t.content.size(), t.content) != 0) continue;
    size_t begin = pos, end = pos + t.content.size();
    if (t.single_word) {
      const bool left_ok = begin == 0 || !is_word_byte(static_cast<unsigned char>(text[begin - 1]));
      const bool right_ok =
          end == text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
      // Goes on to shorter tokens. With single_word, "cat" is refused in "concat" because of the
      // 'n' before it.
      if (!left_ok || !right_ok) continue;
    }
    // Widening comes after the word test, which must see the token's own neighbours.
    if (t.lstrip) {
      while (begin > 0 && is_space_byte(text[begin - 1])) --begin;
    }
    if (t.rstrip) {
      while (end < text.size() && is_space_byte(text[end])) ++end;
    }
    *token = &t;
    return std::pair{begin, end};
  }
  return std::nullopt;
}

void AddedVocabulary::split(std::string_view text, bool normalized,
                            std::vector<InputPiece>& out) const {
  size_t start = 0;  // start of the pending text
  for (size_t pos = 0; pos < text.size();) {
    const AddedToken* token = nullptr;
    auto m = match_at(text, pos, normalized, &token);
    if (!m) {
      ++pos;
      continue;
    }
    // lstrip may reach back into text already emitted; never before `start`.
    const size_t begin = std::max(m->first, start);
    // With both strip flags on "<m>", the text "a <m> b" matches from 1 to 6 and gives "a", the id
    // and "b".
    if (begin > start)
      out.push_back({std::string(text.substr(start, begin - start)), std::nullopt});
    out.push_back({std::string(), token->id});
    // The match ends past pos because content is never empty, so the loop always moves on.
    start = pos = m->second;
  }
  if (start < text.size()) out.push_back({std::string(text.substr(start)), std::nullopt});
}

const AddedToken* AddedVocabulary::by_id(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

const AddedToken* AddedVocabulary::by_content(std::string_view content) const {
  auto it = by_content_.find(std::string(content));
  return it == by_content_.end() ? nullptr : &tokens_[it->second];
}

}  // namespace kel::inference
