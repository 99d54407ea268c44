#include "memgine/retrieval.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/json/writer.h"
#include "memgine/pagerank.h"
#include "memgine/text_terms.h"

namespace kel::memgine {

namespace {

// The query's terms, their stems, synonym variants and the variants' stems,
// each distinct text numbered once, so that a node is compared with the query
// through one table probe per node term and stem.
class QueryIndex {
 public:
  struct Term {
    SubstringProbe text;
    std::uint32_t term, stem;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> variants;  // (variant, its stem)
    float weight = 1.0f;
  };

  explicit QueryIndex(const TermSet& terms) {
    for (const std::string& t : terms) {
      Term q{SubstringProbe(t), number(t), number(stem_word(t)), {}, 1.0f};
      for (const std::string& v : synonym_variants(t))
        q.variants.emplace_back(number(v), number(stem_word(v)));
      terms_.push_back(std::move(q));
    }
  }

  std::vector<Term>& terms() { return terms_; }
  std::size_t size() const { return numbers_.size(); }
  // The number of a text, or none when the query does not need it.
  const std::uint32_t* find(std::string_view text, std::uint64_t hash) const {
    return numbers_.find(text, hash);
  }

 private:
  std::uint32_t number(std::string_view text) {
    const auto next = static_cast<std::uint32_t>(numbers_.size());
    std::uint32_t& n = numbers_[text];
    if (numbers_.size() > next) n = next;
    return n;
  }

  std::vector<Term> terms_;
  WordMap<std::uint32_t> numbers_;
};

// The searchable nodes of one query, and for each which numbered query texts
// are among its terms and stems (one row of flags per node, in node order).
struct NodeMatches {
  std::size_t width = 0;
  std::vector<NodeIndex> indices;
  std::vector<const TextWords*> words;
  std::vector<char> in_terms, in_stems;

  bool term_in(std::size_t node, std::uint32_t text) const { return in_terms[node * width + text]; }
  bool stem_in(std::size_t node, std::uint32_t text) const { return in_stems[node * width + text]; }
};

NodeMatches searchable_nodes(const Memgine& memgine, const QueryIndex& query) {
  const MemoryGraph& graph = memgine.graph;
  NodeMatches nodes;
  nodes.width = query.size();
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (!n || is_retired_kind(n->kind)) continue;
    nodes.indices.push_back(i);
    nodes.words.push_back(&memgine.node_texts.words_of(memgine.graph, i));
  }
  nodes.in_terms.assign(nodes.indices.size() * nodes.width, 0);
  nodes.in_stems.assign(nodes.indices.size() * nodes.width, 0);
  for (std::size_t row = 0; row < nodes.indices.size(); ++row) {
    char* terms = nodes.in_terms.data() + row * nodes.width;
    char* stems = nodes.in_stems.data() + row * nodes.width;
    nodes.words[row]->for_each(TextWords::List::terms, [&](std::string_view t, std::uint64_t h) {
      if (const std::uint32_t* id = query.find(t, h)) terms[*id] = 1;
    });
    nodes.words[row]->for_each(TextWords::List::term_stems,
                               [&](std::string_view s, std::uint64_t h) {
                                 if (const std::uint32_t* id = query.find(s, h)) stems[*id] = 1;
                               });
  }
  return nodes;
}

float match_of(const QueryIndex::Term& q, const NodeMatches& nodes, std::size_t row) {
  if (nodes.term_in(row, q.term)) return 3.0f * q.weight;
  if (nodes.stem_in(row, q.stem)) return 2.0f * q.weight;
  for (const auto& [variant, stem] : q.variants)
    if (nodes.term_in(row, variant) || nodes.stem_in(row, stem)) return 1.5f * q.weight;
  if (nodes.words[row]->holds(q.text)) return 1.0f * q.weight;
  return 0.0f;
}

}  // namespace

Retrieval retrieve_nodes(const Memgine& memgine, const std::string& query, std::uint64_t k) {
  Retrieval out;
  TermSet terms = query_terms(query);
  if (terms.empty() || k == 0) return out;
  const MemoryGraph& graph = memgine.graph;
  float total_nodes = static_cast<float>(std::max<std::size_t>(1, graph.node_count()));
  QueryIndex index(terms);
  NodeMatches nodes = searchable_nodes(memgine, index);
  const std::size_t rows = nodes.indices.size();
  for (QueryIndex::Term& q : index.terms()) {
    std::size_t df = 0;
    for (std::size_t row = 0; row < rows; ++row) df += nodes.term_in(row, q.term) ? 1 : 0;
    if (df > 0) q.weight = std::max(0.1f, std::log(total_nodes / static_cast<float>(df + 1)));
  }

  std::vector<std::pair<float, NodeIndex>> hits;
  for (std::size_t row = 0; row < rows; ++row) {
    float total = 0.0f, match = 0.0f;
    for (const QueryIndex::Term& q : index.terms()) {
      total += 3.0f * q.weight;
      match += match_of(q, nodes, row);
    }
    if (total > 0.0f && match / total > 0.0f) hits.emplace_back(match / total, nodes.indices[row]);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (hits.size() > k) hits.resize(k);
  for (const auto& [score, index] : hits) {
    out.indices.push_back(index);
    out.scores.push_back(score);
  }
  return out;
}

std::vector<NodeIndex> query_fact_candidates(const Memgine& memgine, const std::string& query,
                                             std::uint64_t k) {
  return retrieve_nodes(memgine, query, k).indices;
}

float context_fact_score(const MemoryNode& fact, NodeIndex index, const std::string& query,
                         const GraphScores& graph_scores, const std::vector<std::string>& paths) {
  return context_fact_score(fact, TextWords(fact.key, fact.content, fact.content_type), index,
                            overlap_query(query), graph_scores, paths);
}

float context_fact_score(const MemoryNode& fact, const TextWords& fact_words, NodeIndex index,
                         const OverlapQuery& query, const GraphScores& graph_scores,
                         const std::vector<std::string>& paths) {
  auto found = graph_scores.find(index);
  float g = found == graph_scores.end() ? 0.0f : found->second;
  float o = word_overlap(query, fact_words);
  float s = std::isnan(g) ? o : std::max(g, o);
  if (!paths.empty() && !fact.path_patterns.empty())
    s = s + 0.3f * path_match_score(paths, fact.path_patterns);
  if (fact.use_count > 0) {
    double n = static_cast<double>(fact.use_count);
    s = s + 0.05f * static_cast<float>(static_cast<double>(fact.success_count) / n);
    if (static_cast<double>(fact.failure_count) / n > 0.3) s = s * 0.7f;
  }
  return s;
}

}  // namespace kel::memgine

namespace kel::memgine {

std::string query_facts_json(const Memgine& memgine, const std::string& query, std::uint64_t k) {
  json::Writer w;
  w.begin_array();
  std::vector<NodeIndex> seeds = query_fact_candidates(memgine, query, 5);
  if (!seeds.empty()) {
    for (const auto& [index, score] :
         query_ppr_scores(memgine.graph, seeds, std::nullopt, 0.5f, k)) {
      const MemoryNode* n = memgine.graph.node(index);
      if (!n) continue;
      w.begin_object();
      w.key("body").string(n->content);
      w.key("confidence").f64(static_cast<double>(score));
      w.key("subject").string(n->key);
      w.end_object();
    }
  }
  w.end_array();
  return w.take();
}

}  // namespace kel::memgine
