#include "memgine/retrieval.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/json/writer.h"
#include "memgine/pagerank.h"
#include "memgine/text_terms.h"

namespace kel::memgine {

namespace {

// What scoring needs of one query term, computed once per query.
struct QueryTerm {
  std::string term;
  std::string stem;
  std::vector<std::pair<std::string, std::string>> variants;  // (variant, its stem)
  float weight = 1.0f;
};

struct NodeText {
  NodeIndex index;
  std::string text;  // lower-cased key + " " + content
  TermSet terms;
};

std::vector<NodeText> searchable_nodes(const MemoryGraph& graph) {
  std::vector<NodeText> nodes;
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (!n || is_retired_kind(n->kind)) continue;
    std::string text = lower_text(n->key + " " + n->content);
    TermSet terms = node_terms(text, n->content_type);
    nodes.push_back(NodeText{i, std::move(text), std::move(terms)});
  }
  return nodes;
}

float match_of(const QueryTerm& q, const NodeText& node, TermSet& stems, bool& stems_ready) {
  if (has_term(node.terms, q.term)) return 3.0f * q.weight;
  if (!stems_ready) {
    for (const std::string& t : node.terms) stems.push_back(stem_word(t));
    std::sort(stems.begin(), stems.end());
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    stems_ready = true;
  }
  if (has_term(stems, q.stem)) return 2.0f * q.weight;
  for (const auto& [variant, stem] : q.variants)
    if (has_term(node.terms, variant) || has_term(stems, stem)) return 1.5f * q.weight;
  if (node.text.find(q.term) != std::string::npos) return 1.0f * q.weight;
  return 0.0f;
}

}  // namespace

Retrieval retrieve_nodes(const Memgine& memgine, const std::string& query, std::uint64_t k) {
  Retrieval out;
  TermSet terms = query_terms(query);
  if (terms.empty() || k == 0) return out;
  const MemoryGraph& graph = memgine.graph;
  float total_nodes = static_cast<float>(std::max<std::size_t>(1, graph.node_count()));
  std::vector<NodeText> nodes = searchable_nodes(graph);

  std::vector<QueryTerm> q_terms;
  for (const std::string& t : terms) {
    QueryTerm q{t, stem_word(t), {}, 1.0f};
    for (const std::string& v : synonym_variants(t)) q.variants.emplace_back(v, stem_word(v));
    std::size_t df = 0;
    for (const NodeText& n : nodes) df += has_term(n.terms, t) ? 1 : 0;
    if (df > 0) q.weight = std::max(0.1f, std::log(total_nodes / static_cast<float>(df + 1)));
    q_terms.push_back(std::move(q));
  }

  std::vector<std::pair<float, NodeIndex>> hits;
  for (const NodeText& node : nodes) {
    float total = 0.0f, match = 0.0f;
    TermSet stems;
    bool stems_ready = false;
    for (const QueryTerm& q : q_terms) {
      total += 3.0f * q.weight;
      match += match_of(q, node, stems, stems_ready);
    }
    if (total > 0.0f && match / total > 0.0f) hits.emplace_back(match / total, node.index);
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
  auto found = graph_scores.find(index);
  float g = found == graph_scores.end() ? 0.0f : found->second;
  float o = word_overlap(query, fact.key, fact.content);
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
