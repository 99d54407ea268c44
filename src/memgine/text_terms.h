// Word-level text helpers of retrieval and fact scoring: the term sets of
// queries and nodes, stems, synonym variants, word overlap and file-path
// matching. All are pure functions; sets come out sorted, so every sum over
// them runs in one fixed order.
//
// Lower-casing is Unicode's full mapping (ASCII text takes a fast path with
// the same result); "contains" means a byte-exact substring.
#pragma once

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
// Cuts the first listed suffix that leaves at least 3 bytes, else a final
// "s" (not "ss"); words under 4 bytes stay as they are.
std::string stem_word(std::string_view word);
// Every member of every synonym group that holds the word or its stem.
TermSet synonym_variants(std::string_view word);
// The share of the query's words found in a + " " + b (substring, stem or synonym).
float word_overlap(std::string_view query, std::string_view a, std::string_view b);
bool looks_like_path(std::string_view word);
// Path-like words of the query, quotes trimmed from both ends, in query order.
std::vector<std::string> path_words(std::string_view query);
float path_match_score(const std::vector<std::string>& paths,
                       const std::vector<std::string>& patterns);

}  // namespace kel::memgine
