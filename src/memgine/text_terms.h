// Word-level text helpers of retrieval and fact scoring: the term sets of
// queries and nodes, stems, synonym variants, word overlap and file-path
// matching. All are pure functions; sets come out sorted, so every sum over
// them runs in one fixed order.
//
// Lower-casing is Unicode's full mapping (ASCII text takes a fast path with
// the same result); "contains" means a byte-exact substring.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "memgine/memory_graph.h"

namespace kel::memgine {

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
// The words of a query for word_overlap, with their stems and synonym
// variants, prepared once when one query is compared with many texts.
struct OverlapQuery {
  struct Word {
    std::string word;
    std::string stem;
    std::vector<std::pair<std::string, std::string>> variants;  // (variant, its stem)
  };
  std::vector<Word> words;
};
OverlapQuery overlap_query(std::string_view query);
// The share of the query's words found in a + " " + b (substring, stem or synonym).
float word_overlap(const OverlapQuery& query, std::string_view a, std::string_view b);
float word_overlap(std::string_view query, std::string_view a, std::string_view b);
bool looks_like_path(std::string_view word);
// Path-like words of the query, quotes trimmed from both ends, in query order.
std::vector<std::string> path_words(std::string_view query);
float path_match_score(const std::vector<std::string>& paths,
                       const std::vector<std::string>& patterns);

}  // namespace kel::memgine
