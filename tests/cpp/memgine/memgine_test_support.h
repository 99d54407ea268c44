// Helpers of the memory engine tests: facts with fixed times, crafted nodes.
#pragma once

#include <string>

#include "memgine/crafted_memory.h"
#include "memgine/memgine.h"

namespace kel::memgine::testing {

inline core::Timestamp at(std::int64_t seconds) {
  return core::Timestamp{seconds, 0};
}

// A plain fact as add_fact makes it, at a given time.
inline NodeIndex add_fact(Memgine& m, const std::string& id, const std::string& key,
                          const std::string& value, std::int64_t seconds = 0,
                          bool constraint = false) {
  // No supersession and no dependencies, so the edges that come from this call are those to
  // current facts with the same key.
  return m.ingest_fact(id, key, value, "user", "peer", at(seconds), "global", std::nullopt, {},
                       constraint);
}

// Puts a node in directly, without the ids, embedding queue and same-key edges of ingestion. The
// node has no id, so it must be reached through the returned index.
inline NodeIndex crafted(Memgine& m, NodeKind kind, const std::string& key,
                         const std::string& content, std::int64_t seconds = 0) {
  MemoryNode n;
  n.kind = kind;
  n.key = key;
  n.content = content;
  n.created_at = at(seconds);
  // The layer follows from the kind; a kind not named here, such as a fact or a skill, lands in
  // the knowledge layer.
  n.layer = kind == NodeKind::Identity                              ? 1
            : (kind == NodeKind::Turn || kind == NodeKind::Summary) ? kConversationLayer
            : kind == NodeKind::Environment                         ? 4
                                                                    : kKnowledgeLayer;
  return insert_crafted_node(m, std::move(n));
}

// Edges come in the order the graph visits them, and tests compare the lists as they are, so a
// change of that order shows up in them.
inline std::vector<std::pair<EdgeKind, NodeIndex>> out_edges(const MemoryGraph& g, NodeIndex i) {
  std::vector<std::pair<EdgeKind, NodeIndex>> edges;
  g.for_each_out_edge(i, [&](const EdgeRef& e) { edges.emplace_back(e.edge->kind, e.target); });
  return edges;
}

}  // namespace kel::memgine::testing
