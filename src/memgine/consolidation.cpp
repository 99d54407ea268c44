// The consolidation ("dream") pass and its two collectors. The pass runs its
// steps in order, each to completion, under the caller's exclusive hold
// across every await; it never fails. Vectors of nodes removed during the
// pass are counted as stale embeddings, beside any vector left without its
// node, so the report keeps its meaning although removal drops them at once.
#include <algorithm>

#include "core/trace.h"
#include "memgine/memgine.h"

namespace kel::memgine {

namespace {

// The node that directly supersedes `cursor`: the first source, in incoming-edge order, that has
// a Supersedes edge to it.
std::optional<NodeIndex> superseder_of(const MemoryGraph& graph, NodeIndex cursor) {
  std::vector<EdgeRef> incoming;
  graph.for_each_in_edge(cursor, [&](const EdgeRef& e) { incoming.push_back(e); });
  for (const EdgeRef& e : incoming) {
    bool supersedes = std::any_of(incoming.begin(), incoming.end(), [&](const EdgeRef& other) {
      return other.source == e.source && other.edge->kind == EdgeKind::Supersedes;
    });
    if (supersedes) return e.source;
  }
  return std::nullopt;
}

bool lies_too_far_behind(const MemoryGraph& graph, NodeIndex node, std::uint64_t max_depth) {
  NodeIndex cursor = node;
  for (std::uint64_t depth = 1;; ++depth) {
    std::optional<NodeIndex> newer = superseder_of(graph, cursor);
    if (!newer) return true;
    if (!is_retired_kind(graph.node(*newer)->kind) || depth > max_depth) return depth > max_depth;
    cursor = *newer;
  }
}

}  // namespace

void Memgine::prune_expired(core::Timestamp now) {
  std::vector<NodeIndex> expired;
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (n && n->expires_at && *n->expires_at <= now) expired.push_back(i);
  }
  remove_nodes(expired);
}

std::uint64_t Memgine::gc_superseded(std::uint64_t max_depth) {
  std::vector<NodeIndex> marked;
  for (NodeIndex i = 0; i < graph.slot_count(); ++i) {
    const MemoryNode* n = graph.node(i);
    if (n && is_retired_kind(n->kind) && lies_too_far_behind(graph, i, max_depth))
      marked.push_back(i);
  }
  remove_nodes(marked);
  return marked.size();
}

async::Task<formats::ConsolidationReport> Memgine::consolidate() {
  core::TraceSpan span(core::TraceLevel::info, "kel_memgine::engine", "memgine.consolidate");
  formats::ConsolidationReport report;
  const std::uint64_t dropped_before = embeddings_dropped;

  std::size_t before = graph.node_count();
  prune_expired(core::now_utc());
  report.expired_pruned = before - graph.node_count();
  report.superseded_gc = gc_superseded(1);

  CompactionStats compaction = co_await compact_conversation();
  report.turns_compacted = compaction.turns_summarized;
  report.summaries_created = compaction.summaries_created;
  report.conv_facts_extracted = compaction.facts_extracted;

  std::uint64_t orphaned =
      std::erase_if(embeddings, [&](const auto& entry) { return !graph.is_live(entry.first); });
  report.stale_embeddings_removed = orphaned + (embeddings_dropped - dropped_before);

  report.nodes_embedded = co_await embed_pending();

  for (const std::string& domain : domains_needing_evolution(config.evolution_threshold)) {
    std::vector<formats::DistilledSkill> skills = co_await evolve_skills({}, domain);
    if (!skills.empty()) report.domains_evolved.push_back(domain);
  }

  report.total_nodes = graph.node_count();
  report.total_edges = graph.edge_count();
  report.embedding_coverage = embedding_coverage();
  co_return report;
}

}  // namespace kel::memgine
