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

// A set of numbered query texts as bits, in 64-bit words.
using TextBits = std::uint64_t;

void set_bit(TextBits* bits, std::uint32_t text) {
  bits[text / 64] |= TextBits{1} << (text % 64);
}
bool has_bit(const TextBits* bits, std::uint32_t text) {
  return (bits[text / 64] >> (text % 64)) & 1;
}
bool shares_bit(const TextBits* a, const std::vector<TextBits>& b) {
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] & b[i]) return true;
  return false;
}

// The query's terms, their stems, synonym variants and the variants' stems,
// each distinct text numbered once, so that a node is compared with the query
// through one table probe per node term and stem, and with a term's variants
// through one test of bits.
class QueryIndex {
 public:
  struct Term {
    SubstringProbe text;
    std::uint32_t term, stem;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> variants;  // (variant, its stem)
    float weight = 1.0f;
    std::vector<TextBits> variant_terms, variant_stems;  // the variants as bits, and their stems
  };

  explicit QueryIndex(const TermSet& terms) {
    for (const std::string& t : terms) {
      Term q{SubstringProbe(t), number(t), number(stem_word(t)), {}, 1.0f, {}, {}};
      for (const std::string& v : synonym_variants(t))
        q.variants.emplace_back(number(v), number(stem_word(v)));
      terms_.push_back(std::move(q));
    }
    for (Term& q : terms_) {
      q.variant_terms.assign(words_per_row(), 0);
      q.variant_stems.assign(words_per_row(), 0);
      for (const auto& [variant, stem] : q.variants) {
        set_bit(q.variant_terms.data(), variant);
        set_bit(q.variant_stems.data(), stem);
      }
    }
  }

  std::vector<Term>& terms() { return terms_; }
  // The width of a set of numbered texts.
  std::size_t words_per_row() const { return (numbers_.size() + 63) / 64; }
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
// are among its terms and stems (one row of bits per node, in node order).
struct NodeMatches {
  std::size_t words_per_row = 0;
  std::vector<NodeIndex> indices;
  std::vector<const TextWords*> words;
  std::vector<TextBits> in_terms, in_stems;

  const TextBits* terms_of(std::size_t row) const { return &in_terms[row * words_per_row]; }
  const TextBits* stems_of(std::size_t row) const { return &in_stems[row * words_per_row]; }
};

NodeMatches searchable_nodes(const Memgine& memgine, const QueryIndex& query) {
  const MemoryGraph& graph = memgine.graph;
  NodeMatches nodes;
  nodes.words_per_row = query.words_per_row();
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (!n || is_retired_kind(n->kind)) continue;
    nodes.indices.push_back(i);
    nodes.words.push_back(&memgine.node_texts.words_of(memgine.graph, i));
  }
  nodes.in_terms.assign(nodes.indices.size() * nodes.words_per_row, 0);
  nodes.in_stems.assign(nodes.indices.size() * nodes.words_per_row, 0);
  for (std::size_t row = 0; row < nodes.indices.size(); ++row) {
    TextBits* terms = nodes.in_terms.data() + row * nodes.words_per_row;
    TextBits* stems = nodes.in_stems.data() + row * nodes.words_per_row;
    nodes.words[row]->for_each(TextWords::List::terms, [&](std::string_view t, std::uint64_t h) {
      if (const std::uint32_t* id = query.find(t, h)) set_bit(terms, *id);
    });
    nodes.words[row]->for_each(TextWords::List::term_stems,
                               [&](std::string_view s, std::uint64_t h) {
                                 if (const std::uint32_t* id = query.find(s, h))
                                   set_bit(stems, *id);
                               });
  }
  return nodes;
}

float match_of(const QueryIndex::Term& q, const NodeMatches& nodes, std::size_t row) {
  const TextBits* terms = nodes.terms_of(row);
  const TextBits* stems = nodes.stems_of(row);
  if (has_bit(terms, q.term)) return 3.0f * q.weight;
  if (has_bit(stems, q.stem)) return 2.0f * q.weight;
  if (shares_bit(terms, q.variant_terms) || shares_bit(stems, q.variant_stems))
    return 1.5f * q.weight;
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
    for (std::size_t row = 0; row < rows; ++row) df += has_bit(nodes.terms_of(row), q.term);
    if (df > 0) q.weight = std::max(0.1f, std::log(total_nodes / static_cast<float>(df + 1)));
  }

  float total = 0.0f;
  for (const QueryIndex::Term& q : index.terms()) total += 3.0f * q.weight;
  std::vector<std::pair<float, NodeIndex>> hits;
  for (std::size_t row = 0; row < rows; ++row) {
    float match = 0.0f;
    for (const QueryIndex::Term& q : index.terms()) match += match_of(q, nodes, row);
    if (total > 0.0f && match / total > 0.0f) hits.emplace_back(match / total, nodes.indices[row]);
  }
  // Best first, ties by index (hits are in index order): only the first k are put in order.
  auto before = [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(k, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end(),
                    before);
  hits.resize(kept);
  for (const auto& [score, index] : hits) {
    out.indices.push_back(index);
    out.scores.push_back(score);
  }
  return out;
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

namespace {

// The nodes of a query, best first: the retrieval candidates (as many as k
// asks, and at least the five that seed the graph scoring elsewhere) and the
// nodes that the graph scoring, seeded with the candidates' retrieval scores,
// reaches from them. A node scores the larger of its retrieval score and its
// graph score, so where the graph adds nothing the retrieval scores rank;
// equal scores keep the order of the nodes.
std::vector<std::pair<NodeIndex, float>> ranked_query_nodes(const Memgine& memgine,
                                                            const std::string& query,
                                                            std::uint64_t k) {
  if (k == 0) return {};
  Retrieval candidates = retrieve_nodes(memgine, query, std::max<std::uint64_t>(k, 5));
  if (candidates.indices.empty()) return {};
  std::map<NodeIndex, float> scores;
  for (std::size_t i = 0; i < candidates.indices.size(); ++i)
    scores[candidates.indices[i]] = candidates.scores[i];
  for (const auto& [index, score] :
       query_ppr_scores(memgine.graph, candidates.indices, candidates.scores, 0.5f,
                        memgine.graph.slot_count())) {
    float& kept = scores[index];
    kept = std::max(kept, score);
  }
  std::vector<std::pair<NodeIndex, float>> ranked(scores.begin(), scores.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > k) ranked.resize(static_cast<std::size_t>(k));
  return ranked;
}

}  // namespace

std::string query_facts_json(const Memgine& memgine, const std::string& query, std::uint64_t k) {
  json::Writer w;
  w.begin_array();
  for (const auto& [index, score] : ranked_query_nodes(memgine, query, k)) {
    const MemoryNode* n = memgine.graph.node(index);
    w.begin_object();
    w.key("body").string(n->content);
    w.key("confidence").f64(static_cast<double>(score));
    w.key("subject").string(n->key);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace kel::memgine
