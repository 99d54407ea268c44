/*
 * Makes a node's words on demand and reuses them while the revision stored beside them equals the
 * graph's.
 */
#include "memgine/node_text_cache.h"

namespace kel::memgine {

const TextWords& NodeTextCache::words_of(const MemoryGraph& graph, NodeIndex index) {
  if (index >= entries_.size()) entries_.resize(static_cast<std::size_t>(index) + 1);
  Entry& entry = entries_[index];
  const std::uint64_t revision = graph.revision(index);
  // The words are tested too, because a fresh entry's revision 0 alone does not show that words
  // exist.
  if (!entry.words || entry.revision != revision) {
    const MemoryNode& node = *graph.node(index);
    entry.words.emplace(node.key, node.content, node.content_type);
    entry.revision = revision;
  }
  return *entry.words;
}

void NodeTextCache::forget(NodeIndex index) {
  if (index < entries_.size()) entries_[index] = Entry{};
}

}  // namespace kel::memgine
