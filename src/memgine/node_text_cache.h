// NodeTextCache: the TextWords of each node, made at the node's first query
// and kept for the next ones, so that a query costs lookups instead of
// lower-casing, splitting and stemming every node again.
//
// An entry remembers the revision of the node it was made from (see
// MemoryGraph): a node written through `node_mut`, or a slot reused by another
// node, has a new revision and gets its words made again, so nothing that
// writes a node needs to tell the cache, and a read costs one comparison.
// `forget` only frees an entry early.
// A returned reference stays valid while other nodes are read; it ends when
// its own node is read again after a change, forgotten or cleared.
// Not synchronised: it belongs to one Memgine, used by one caller at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "memgine/memory_graph.h"
#include "memgine/text_terms.h"

namespace kel::memgine {

class NodeTextCache {
 public:
  // The words of the live node at `index`.
  const TextWords& words_of(const MemoryGraph& graph, NodeIndex index);
  void forget(NodeIndex index);
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::uint64_t revision = 0;
    std::optional<TextWords> words;
  };
  std::deque<Entry> entries_;  // growing at the end keeps references to entries
};

}  // namespace kel::memgine
