#include "memgine/node_text_cache.h"

namespace kel::memgine {

const TextWords& NodeTextCache::words_of(NodeIndex index, const MemoryNode& node) {
  if (index >= entries_.size()) entries_.resize(static_cast<std::size_t>(index) + 1);
  Entry& entry = entries_[index];
  if (!entry.words || entry.type != node.content_type || entry.key != node.key ||
      entry.content != node.content) {
    entry.words.emplace(node.key, node.content, node.content_type);
    entry.key = node.key;
    entry.content = node.content;
    entry.type = node.content_type;
  }
  return *entry.words;
}

void NodeTextCache::forget(NodeIndex index) {
  if (index < entries_.size()) entries_[index] = Entry{};
}

}  // namespace kel::memgine
