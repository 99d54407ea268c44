// Graph scoring: a personalized PageRank over the memory graph that spreads
// relevance from seed nodes along edges, each kind with its own factor;
// DependsOn, RelatedTo, HasTrigger and the reserved kinds 5-7 are also
// walked backwards. Scores are 32-bit floats computed in one fixed order, so
// equal inputs give equal results. Results: best first (ties by index), no
// superseded, stale or retired nodes, nothing below 1e-6, at most top_k.
// Read-only; costs time linear in the edges per iteration (at most 30).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "memgine/memory_graph.h"

namespace kel::memgine {

using PprResults = std::vector<std::pair<NodeIndex, float>>;

float relation_factor(EdgeKind kind);
bool walked_backwards(EdgeKind kind);

PprResults personalized_pagerank(const MemoryGraph& graph, const std::vector<NodeIndex>& seeds,
                                 const std::optional<std::vector<float>>& weights, float damping,
                                 std::uint64_t top_k, bool label_filter);
PprResults query_ppr_scores(const MemoryGraph& graph, const std::vector<NodeIndex>& seeds,
                            const std::optional<std::vector<float>>& weights, float damping,
                            std::uint64_t top_k);
// Keeps the results whose label (or absence of one) some seed shares; a no-op
// without seeds or without any label in the graph.
void filter_by_seed_labels(const MemoryGraph& graph, PprResults& results,
                           const std::vector<NodeIndex>& seeds);

}  // namespace kel::memgine
