/*
 * Creates, empties and trims the memory engine. A configuration is checked before its engine is
 * handed out, and a model handle may be attached afterwards. Removal goes in a fixed order: out of
 * the graph's indexes, out of the graph, then out of the tables keyed by node index and the
 * embedding queue, which keeps old data from attaching to a reused slot.
 */
#include "memgine/memgine.h"

#include <algorithm>
#include <stdexcept>

#include "core/json/debug_text.h"

namespace kel::memgine {

const char* context_mode_name(ContextMode mode) {
  return mode == ContextMode::Full ? "Full" : "Fast";
}

Memgine memgine_new(std::optional<MemgineConfig> config) {
  Memgine engine;
  engine.config = config.value_or(MemgineConfig{});
  // A bad configuration throws instead of coming back as a value, so no caller receives an engine
  // that failed the check.
  if (auto checked = validate(engine.config); !checked)
    throw std::logic_error("invalid memgine config: " + json::debug_str(checked.error()));
  return engine;
}

Memgine with_inference_engine(Memgine engine, std::shared_ptr<InferenceHandle> handle) {
  engine.inference = std::move(handle);
  return engine;
}

void Memgine::clear_memory() {
  graph.clear();
  stale_ids.clear();
  id_counts.clear();
  domain_outcomes.clear();
  embeddings.clear();
  embed_queue.clear();
  context_included.clear();
  node_texts.clear();
}

void Memgine::forget_node_tables(NodeIndex index) {
  graph.drop_node_label(index);
  // `erase` returns 1 only when the node had a vector, so nodes never embedded do not raise the
  // counter.
  embeddings_dropped += embeddings.erase(index);
  context_included.erase(index);
  node_texts.forget(index);
}

std::optional<MemoryNode> Memgine::remove_node(NodeIndex index) {
  const MemoryNode* node = graph.node(index);
  if (!node) return std::nullopt;
  // Unindexing reads the key, layer and id through `node`, so it must run before the node is taken
  // out of the graph.
  graph.unindex_node(index, node->key, node->layer, node->id);
  std::optional<MemoryNode> removed = graph.remove_node(index);
  forget_node_tables(index);
  std::erase(embed_queue, index);
  return removed;
}

std::size_t Memgine::remove_nodes(std::span<const NodeIndex> indices) {
  graph.unindex_nodes(indices);
  std::unordered_set<NodeIndex> removed;
  for (NodeIndex i : indices) {
    // An index without a live node is neither cleaned up nor counted.
    if (!graph.remove_node(i)) continue;
    forget_node_tables(i);
    removed.insert(i);
  }
  // The queue is filtered once against the whole set, where calling remove_node in a loop would
  // walk it for every node.
  if (!removed.empty())
    std::erase_if(embed_queue, [&](NodeIndex i) { return removed.contains(i); });
  return removed.size();
}

std::vector<NodeRef> Memgine::current_facts() const {
  std::vector<NodeRef> facts;
  for (NodeIndex i : graph.layer(LayerList::knowledge)) {
    const MemoryNode* n = graph.node(i);
    if (n && n->kind == NodeKind::Fact) facts.emplace_back(i, n);
  }
  return facts;
}

double Memgine::embedding_coverage() const {
  std::size_t facts = fact_count();
  // Without facts the divisor is 1, which avoids dividing zero by zero.
  return static_cast<double>(embeddings.size()) / static_cast<double>(facts == 0 ? 1 : facts);
}

void Memgine::queue_for_embedding(NodeIndex index) {
  if (inference) embed_queue.push_back(index);
}

void Memgine::set_node_content_type(NodeIndex index, std::uint8_t content_type) {
  if (MemoryNode* n = graph.node_mut(index)) n->content_type = ContentType{content_type};
}

std::uint64_t estimate_tokens(const MemoryNode& node) {
  // Whole-number division: 10 bytes give 2, and 3 bytes give 0, which is raised to 1.
  return std::max<std::uint64_t>(1, node.content.size() / 4);
}

std::optional<formats::SkillMeta> skill_meta_from_node(const MemoryNode& node) {
  if (node.kind != NodeKind::Skill && node.kind != NodeKind::RetiredSkill) return std::nullopt;
  auto meta = formats::parse_skill_meta_json(node.content);
  if (!meta) return std::nullopt;
  return std::move(meta).value();
}

}  // namespace kel::memgine
