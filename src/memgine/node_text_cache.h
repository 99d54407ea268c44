// NodeTextCache: the TextWords of each node, made at the node's first query
// and kept for the next ones, so that a query costs lookups instead of
// lower-casing, splitting and stemming every node again.
//
// Every read compares the node's key, content and content type with the copy
// the entry was made from: a node changed in place, or a slot reused by
// another node, gets its words made again, and nothing that writes a node
// needs to tell the cache. `forget` only frees an entry early.
// A returned reference stays valid while other nodes are read; it ends when
// its own node is read again after a change, forgotten or cleared.
// Not synchronised: it belongs to one Memgine, used by one caller at a time.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "memgine/memory_graph.h"
#include "memgine/text_terms.h"

namespace kel::memgine {

class NodeTextCache {
 public:
  const TextWords& words_of(NodeIndex index, const MemoryNode& node);
  void forget(NodeIndex index);
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    std::string key, content;
    ContentType type;
    std::optional<TextWords> words;
  };
  std::deque<Entry> entries_;  // growing at the end keeps references to entries
};

}  // namespace kel::memgine
