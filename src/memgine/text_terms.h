// Word-level text helpers of retrieval and fact scoring: the term sets of
// queries and nodes, stems, synonym variants, word overlap and file-path
// matching. All are pure functions; sets come out sorted, so every sum over
// them runs in one fixed order.
//
// Lower-casing is Unicode's full mapping (ASCII text takes a fast path with
// the same result); "contains" means a byte-exact substring.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memgine/memory_graph.h"

namespace kel::memgine {

// A quick hash of short words for the per-query lookup tables, which take
// std::string_view keys without copying them (transparent lookup). Those
// tables hold a few dozen words, so speed matters more than strength.
struct WordHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view word) const {
    std::uint64_t h = 0xcbf29ce484222325ull ^ word.size();
    std::size_t i = 0;
    for (; i + 8 <= word.size(); i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, word.data() + i, 8);
      h = (h ^ chunk) * 0x9e3779b97f4a7c15ull;
      h ^= h >> 29;
    }
    for (; i < word.size(); ++i) h = (h ^ static_cast<unsigned char>(word[i])) * 0x100000001b3ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// A sorted list of distinct texts.
using TermSet = std::vector<std::string>;
bool has_term(const TermSet& set, std::string_view term);

std::string lower_text(std::string_view text);

// Pieces split at white space and at , - . / : _, lower-cased, empty ones dropped.
TermSet query_terms(std::string_view text);
// `lowered` is already lower-case. Code: runs of letters and digits of at
// least 2 bytes that are no stop word of the language; otherwise query_terms.
TermSet node_terms(std::string_view lowered, ContentType type);
// Each term of node_terms, duplicates included, without building the set.
void for_each_node_term(std::string_view lowered, ContentType type,
                        const std::function<void(std::string_view)>& visit);
// Cuts the first listed suffix that leaves at least 3 bytes, else a final
// "s" (not "ss"); words under 4 bytes stay as they are.
std::string stem_word(std::string_view word);
// stem_word of a word that is already lower-case: always a prefix of it.
std::string_view stem_of_lowered(std::string_view lowered);
// Every member of every synonym group that holds the word or its stem.
TermSet synonym_variants(std::string_view word);
// The words of a query for word_overlap, prepared once when one query is
// compared with many texts: for each word, which query words it satisfies as
// a text's word (a synonym variant) and as a text's stem (the query word's
// stem or a variant's stem).
struct OverlapQuery {
  using MetBy =
      std::unordered_map<std::string, std::vector<std::uint32_t>, WordHash, std::equal_to<>>;
  std::vector<std::string> words;
  MetBy met_by_word, met_by_stem;
};
OverlapQuery overlap_query(std::string_view query);

// The words of one node text, made once so that many queries read them:
// the lower-cased key + " " + content, retrieval's terms (for_each_node_term)
// and their stems, and word overlap's words (split at white space and ASCII
// punctuation) and their stems, each list sorted and distinct. Every list
// holds places in one owned text, so copies and moves stay valid.
class TextWords {
 public:
  TextWords(std::string_view key, std::string_view content, ContentType type);

  std::string_view lowered() const { return std::string_view(text_).substr(0, lowered_size_); }
  enum class List : std::uint8_t { terms, term_stems, words, word_stems };
  template <class Visit>
  void for_each(List list, Visit visit) const {
    for (Span s : lists_[static_cast<std::size_t>(list)]) visit(view(s));
  }

 private:
  struct Span {
    std::uint32_t at = 0, size = 0;
  };
  std::string_view view(Span s) const { return std::string_view(text_).substr(s.at, s.size); }
  std::vector<Span> sorted_places(std::vector<Span> places) const;

  std::string text_;  // the lowered text, then any term that lower-casing changed again
  std::size_t lowered_size_ = 0;
  std::array<std::vector<Span>, 4> lists_;  // indexed by List
};

// The share of the query's words found in a + " " + b (substring, stem or synonym).
float word_overlap(const OverlapQuery& query, const TextWords& text);
float word_overlap(const OverlapQuery& query, std::string_view a, std::string_view b);
float word_overlap(std::string_view query, std::string_view a, std::string_view b);
bool looks_like_path(std::string_view word);
// Path-like words of the query, quotes trimmed from both ends, in query order.
std::vector<std::string> path_words(std::string_view query);
float path_match_score(const std::vector<std::string>& paths,
                       const std::vector<std::string>& patterns);

}  // namespace kel::memgine
