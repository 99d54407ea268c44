/*
 * Spreads relevance outward from seed nodes by repeated passes over the graph's edges. Live nodes
 * are first numbered densely, and the seed vector, the flattened edge lists and the ranks are
 * indexed by that position rather than by NodeIndex; positions turn back into node indexes when
 * results are collected. Each round mixes the seed vector with the rank received along edges,
 * until the ranks stop moving or the rounds run out. Filtering, sorting and cutting happen
 * afterwards, in an order that matters.
 */
#include "memgine/pagerank.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kel::memgine {

// Scales an edge's weight in build_walk; a kind outside the switch gets 0 and so carries no rank.
float relation_factor(EdgeKind kind) {
  switch (kind) {
    case EdgeKind::Supersedes:
      return 0.3f;
    case EdgeKind::DependsOn:
      return 0.8f;
    case EdgeKind::RelatedTo:
      return 0.6f;
    case EdgeKind::HasTrigger:
      return 0.9f;
    case EdgeKind::Next:
      return 0.5f;
    case EdgeKind::Reserved5:
      return 0.85f;
    case EdgeKind::Reserved6:
      return 0.9f;
    case EdgeKind::Reserved7:
      return 0.4f;
    case EdgeKind::DerivedFrom:
      return 0.85f;
  }
  return 0.0f;
}

bool walked_backwards(EdgeKind kind) {
  return kind != EdgeKind::Supersedes && kind != EdgeKind::Next && kind != EdgeKind::DerivedFrom;
}

namespace {

constexpr float kNegligible = 0.000001f;

// The walk of one node: where its rank flows and with which coefficient
// (factor x weight), outgoing edges first, then the backward incoming ones,
// each newest first; and the sum of the coefficients.
struct Walk {
  // Position j owns the entries from offsets[j] up to but excluding offsets[j + 1], so there is
  // one offset more than nodes: edge counts 2, 0 and 3 give 0, 2, 2, 5.
  std::vector<std::uint32_t> offsets;  // per position, into targets/coefficients
  std::vector<std::uint32_t> targets;
  std::vector<float> coefficients;
  std::vector<float> out_weight;
};

Walk build_walk(const MemoryGraph& graph, const std::vector<NodeIndex>& live,
                const std::vector<std::uint32_t>& pos) {
  Walk walk;
  walk.offsets.reserve(live.size() + 1);
  walk.out_weight.assign(live.size(), 0.0f);
  for (std::size_t j = 0; j < live.size(); ++j) {
    walk.offsets.push_back(static_cast<std::uint32_t>(walk.targets.size()));
    float sum = 0.0f;
    auto add = [&](NodeIndex other, const MemoryEdge& e) {
      float c = relation_factor(e.kind) * e.weight;
      sum += c;
      // The other node has to be live: pos holds kNoIndex for dead slots, and iterate uses the
      // target as a subscript without checking it.
      walk.targets.push_back(pos[other]);
      walk.coefficients.push_back(c);
    };
    graph.for_each_out_edge(live[j], [&](const EdgeRef& e) { add(e.target, *e.edge); });
    graph.for_each_in_edge(live[j], [&](const EdgeRef& e) {
      if (walked_backwards(e.edge->kind)) add(e.source, *e.edge);
    });
    walk.out_weight[j] = sum;
  }
  walk.offsets.push_back(static_cast<std::uint32_t>(walk.targets.size()));
  return walk;
}

// The normalised, capped personalization vector; all zeros when no seed is live.
std::vector<float> personalization(const MemoryGraph& graph, const std::vector<NodeIndex>& seeds,
                                   const std::optional<std::vector<float>>& weights,
                                   const std::vector<std::uint32_t>& pos, std::size_t n) {
  std::vector<float> p(n, 0.0f);
  float total = 0.0f;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (!graph.is_live(seeds[i])) continue;
    // A seed without a matching weight counts as 1.
    float w = weights && i < weights->size() ? (*weights)[i] : 1.0f;
    p[pos[seeds[i]]] = w;
    total += w;
  }
  if (total > 0.0f)
    for (float& v : p) v /= total;
  // The cap applies before the second normalisation, so final shares can exceed 0.4: weights 3 and
  // 1 give 0.75 and 0.25, then 0.4 and 0.25, and finally about 0.62 and 0.38. A lone seed ends at
  // 1 again.
  bool capped = false;
  for (float& v : p) {
    if (v > 0.4f) {
      v = 0.4f;
      capped = true;
    }
  }
  if (capped) {
    float sum = 0.0f;
    for (float v : p) sum += v;
    if (sum > 0.0f)
      for (float& v : p) v /= sum;
  }
  return p;
}

std::vector<float> iterate(const Walk& walk, const std::vector<float>& p, float damping) {
  std::vector<float> r = p;
  std::vector<float> next(p.size());
  for (int round = 0; round < 30; ++round) {
    for (std::size_t i = 0; i < p.size(); ++i) next[i] = (1.0f - damping) * p[i];
    for (std::size_t j = 0; j < p.size(); ++j) {
      // Skipping nodes without outgoing weight avoids dividing by zero; their damped rank is not
      // handed on, so the ranks may sum to less than 1.
      if (r[j] < kNegligible || walk.out_weight[j] == 0.0f) continue;
      float share = r[j] * damping;
      // With rank 0.5, damping 0.5 and coefficients 0.8 and 0.6, the share of 0.25 splits into
      // about 0.143 and 0.107.
      float out = walk.out_weight[j];
      for (std::uint32_t e = walk.offsets[j]; e < walk.offsets[j + 1]; ++e)
        next[walk.targets[e]] += walk.coefficients[e] * share / out;
    }
    float diff = 0.0f;
    for (std::size_t i = 0; i < p.size(); ++i) diff += std::fabs(r[i] - next[i]);
    // After the swap r holds the newest round, so that is what returns even when the loop stops
    // early.
    std::swap(r, next);
    if (diff < kNegligible) break;
  }
  return r;
}

}  // namespace

PprResults personalized_pagerank(const MemoryGraph& graph, const std::vector<NodeIndex>& seeds,
                                 const std::optional<std::vector<float>>& weights, float damping,
                                 std::uint64_t top_k, bool label_filter) {
  PprResults results;
  if (seeds.empty()) return results;
  std::vector<NodeIndex> live;
  std::vector<std::uint32_t> pos(graph.slot_count(), kNoIndex);
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    if (!graph.is_live(i)) continue;
    pos[i] = static_cast<std::uint32_t>(live.size());
    live.push_back(i);
  }
  if (live.empty()) return results;

  std::vector<float> p = personalization(graph, seeds, weights, pos, live.size());
  std::vector<float> r = iterate(build_walk(graph, live, pos), p, damping);

  for (std::size_t j = 0; j < live.size(); ++j) {
    // Retired nodes still pass rank on during the walk; they are dropped only from the results.
    if (is_retired_kind(graph.node(live[j])->kind) || r[j] < kNegligible) continue;
    results.emplace_back(live[j], r[j]);
  }
  std::stable_sort(results.begin(), results.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Filtering before the cut lets lower-ranked nodes with an allowed label fill the top_k places.
  if (label_filter) filter_by_seed_labels(graph, results, seeds);
  if (results.size() > top_k) results.resize(top_k);
  return results;
}

PprResults query_ppr_scores(const MemoryGraph& graph, const std::vector<NodeIndex>& seeds,
                            const std::optional<std::vector<float>>& weights, float damping,
                            std::uint64_t top_k) {
  return personalized_pagerank(graph, seeds, weights, damping, top_k, true);
}

void filter_by_seed_labels(const MemoryGraph& graph, PprResults& results,
                           const std::vector<NodeIndex>& seeds) {
  if (seeds.empty() || graph.node_labels().empty()) return;
  std::set<std::optional<NodeLabel>> allowed;
  for (NodeIndex s : seeds) allowed.insert(graph.node_label(s));
  std::erase_if(results,
                [&](const auto& r) { return !allowed.contains(graph.node_label(r.first)); });
}

}  // namespace kel::memgine
