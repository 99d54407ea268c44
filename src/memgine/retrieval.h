// Retrieval: the k memory nodes whose words best match a query, by
// inverse-document-frequency weighted terms that also match through stems,
// synonyms and substrings (scores in (0, 1], best first, ties by index);
// and the context fact score that ranks candidate facts in Full mode. Words
// are compared as text_terms.h says: bare, and short ones of spaced scripts
// only whole. Superseded, stale and retired nodes are never results but
// count in the document total. Read-only; embeddings play no part.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "memgine/memgine.h"
#include "memgine/text_terms.h"

namespace kel::memgine {

struct Retrieval {
  std::vector<NodeIndex> indices;
  std::vector<float> scores;
};

Retrieval retrieve_nodes(const Memgine& memgine, const std::string& query, std::uint64_t k);

// What context building knows of a fact beyond its words: the larger of its
// graph score and its retrieval score.
using GraphScores = std::unordered_map<NodeIndex, float>;

float context_fact_score(const MemoryNode& fact, NodeIndex index, const std::string& query,
                         const GraphScores& graph_scores, const std::vector<std::string>& paths);
// The same with the query's words prepared once (overlap_query) and the fact's
// words made once (TextWords of the fact's key and content), for ranking many facts.
float context_fact_score(const MemoryNode& fact, const TextWords& fact_words, NodeIndex index,
                         const OverlapQuery& query, const GraphScores& graph_scores,
                         const std::vector<std::string>& paths);

}  // namespace kel::memgine
