/*
 * Stores nodes and edges in two slot vectors and threads free lists and per-node edge lists
 * through them as indices, so that removal leaves other indices unchanged. Adding a node also
 * enters it in the id index, the key index and one layer list; removal detaches its edges and
 * vacates the slot, while the unindex functions clean up the lookups as a separate step. The fact
 * count is adjusted wherever a kind, a slot or a knowledge entry changes, so these paths must stay
 * in agreement. Superseding combines id lookup, kind changes and a walk over incoming edges.
 */
#include "memgine/memory_graph.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace kel::memgine {

bool is_retired_kind(NodeKind kind) {
  return kind == NodeKind::Superseded || kind == NodeKind::Stale || kind == NodeKind::RetiredSkill;
}

// Layer 0 needs its own case: 0 - 1u would wrap to a huge value and be clamped to environment.
// Layer 2 gives 1 (knowledge), and layer 9 gives min(8, 3) = 3 (environment).
LayerList layer_list_of(MemoryLayer layer) {
  std::size_t list = layer == 0 ? 0 : std::min<std::size_t>(layer - 1u, kLayerListCount - 1);
  return static_cast<LayerList>(list);
}

namespace {

// Counting starts at 1 because `revision` returns 0 for a vacant slot. Relaxed order is enough,
// since only the uniqueness of the number matters.
std::uint64_t fresh_revision() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool is_knowledge(MemoryLayer layer) {
  return layer_list_of(layer) == LayerList::knowledge;
}

}  // namespace

// The id, key, kind and layer are copied first because the node is moved into its slot before the
// indexes are filled.
NodeIndex MemoryGraph::add_node(MemoryNode node) {
  std::optional<std::string> id = node.id;
  std::string key = node.key;
  NodeKind kind = node.kind;
  MemoryLayer layer = node.layer;

  NodeIndex index;
  if (free_node_ != kNoIndex) {
    index = free_node_;
    free_node_ = nodes_[index].next_free;
    nodes_[index].next_free = kNoIndex;
  } else {
    // kNoIndex marks the end of the lists, so it must never become a real index.
    if (nodes_.size() >= kNoIndex)
      throw std::logic_error("memory graph: node index space exhausted");
    index = static_cast<NodeIndex>(nodes_.size());
    nodes_.emplace_back();
  }
  NodeSlot& slot = nodes_[index];
  slot.node = std::move(node);
  slot.revision = fresh_revision();
  slot.first_out = slot.first_in = kNoIndex;
  ++node_count_;

  if (id) id_index_[*id] = index;
  key_index_[key].push_back(index);
  layer_mut(layer).push_back(index);
  if (is_knowledge(layer)) ++slot.knowledge_entries;
  // Adds the slot's whole entry count, not 1: a reused slot may still be named by the knowledge
  // list if its former node was removed without unindexing. One leftover entry plus the new one
  // counts as 2.
  if (kind == NodeKind::Fact) current_facts_ += slot.knowledge_entries;

  if (kind == NodeKind::Turn || kind == NodeKind::Summary) {
    if (last_sequence_node_ && is_live(*last_sequence_node_))
      add_edge(*last_sequence_node_, index, MemoryEdge{core::now_utc(), 1.0f, EdgeKind::Next});
    last_sequence_node_ = index;
  }
  return index;
}

void MemoryGraph::reserve_nodes(std::size_t nodes) {
  nodes_.reserve(nodes_.size() + nodes);
  id_index_.reserve(id_index_.size() + nodes);
  std::vector<NodeIndex>& knowledge = layers_[static_cast<std::size_t>(LayerList::knowledge)];
  knowledge.reserve(knowledge.size() + nodes);
}

EdgeIndex MemoryGraph::add_edge(NodeIndex source, NodeIndex target, MemoryEdge edge) {
  if (!is_live(source) || !is_live(target))
    throw std::logic_error("memory graph: edge to a missing node");
  EdgeIndex index;
  if (free_edge_ != kNoIndex) {
    index = free_edge_;
    free_edge_ = edges_[index].next_free;
  } else {
    if (edges_.size() >= kNoIndex)
      throw std::logic_error("memory graph: edge index space exhausted");
    index = static_cast<EdgeIndex>(edges_.size());
    edges_.emplace_back();
  }
  EdgeSlot& slot = edges_[index];
  slot.edge = edge;
  slot.source = source;
  slot.target = target;
  slot.next_free = kNoIndex;
  // The edge becomes the head of both lists, which gives the newest-first order; a self-loop sits
  // in both lists of the same node.
  slot.next_out = nodes_[source].first_out;
  nodes_[source].first_out = index;
  slot.next_in = nodes_[target].first_in;
  nodes_[target].first_in = index;
  ++edge_count_;
  return index;
}

void MemoryGraph::unlink_edge(EdgeIndex index) {
  EdgeSlot& slot = edges_[index];
  auto unlink = [&](EdgeIndex& head, EdgeIndex EdgeSlot::*next) {
    // `link` points at the index that leads to the current edge, either the head or a
    // predecessor's field, so removing the first edge needs no special case. The cost grows with
    // the length of the list.
    for (EdgeIndex* link = &head; *link != kNoIndex; link = &(edges_[*link].*next)) {
      if (*link == index) {
        *link = slot.*next;
        return;
      }
    }
  };
  unlink(nodes_[slot.source].first_out, &EdgeSlot::next_out);
  unlink(nodes_[slot.target].first_in, &EdgeSlot::next_in);
  slot.edge.reset();
  slot.next_free = free_edge_;
  free_edge_ = index;
  --edge_count_;
}

std::optional<MemoryNode> MemoryGraph::remove_node(NodeIndex index) {
  if (!is_live(index)) return std::nullopt;
  while (nodes_[index].first_out != kNoIndex) unlink_edge(nodes_[index].first_out);
  while (nodes_[index].first_in != kNoIndex) unlink_edge(nodes_[index].first_in);
  NodeSlot& slot = nodes_[index];
  // The knowledge list may still name the index here. A later `unindex_node` finds the slot vacant
  // and does not subtract again, so the count comes out right in either order.
  if (slot.node->kind == NodeKind::Fact) current_facts_ -= slot.knowledge_entries;
  std::optional<MemoryNode> removed = std::move(slot.node);
  // A moved-from optional still holds a value; without the reset the slot would read as live.
  slot.node.reset();
  slot.next_free = free_node_;
  free_node_ = index;
  --node_count_;
  return removed;
}

// Key, layer and id come from the caller because the node may already have been removed.
void MemoryGraph::unindex_node(NodeIndex index, const std::string& key, MemoryLayer layer,
                               const std::optional<std::string>& id) {
  if (id) {
    auto found = id_index_.find(*id);
    // If a second node was added under the same id, the entry names that one and must survive the
    // unindexing of the first.
    if (found != id_index_.end() && found->second == index) id_index_.erase(found);
  }
  if (auto found = key_index_.find(key); found != key_index_.end()) {
    std::erase(found->second, index);
    if (found->second.empty()) key_index_.erase(found);
  }
  std::size_t removed = std::erase(layer_mut(layer), index);
  if (is_knowledge(layer) && index < nodes_.size()) {
    NodeSlot& slot = nodes_[index];
    slot.knowledge_entries -= static_cast<std::uint32_t>(removed);
    if (slot.node && slot.node->kind == NodeKind::Fact) current_facts_ -= removed;
  }
}

void MemoryGraph::unindex_nodes(std::span<const NodeIndex> indices) {
  // mark[i]: 1 + the layer list that names node i, 0 for a node not unindexed here
  std::vector<std::uint8_t> mark(nodes_.size(), 0);
  bool any = false;
  for (NodeIndex i : indices) {
    const MemoryNode* n = node(i);
    // Skips vacant indices and repeats, so each node is handled once.
    if (!n || mark[i] != 0) continue;
    if (n->id) {
      auto found = id_index_.find(*n->id);
      if (found != id_index_.end() && found->second == i) id_index_.erase(found);
    }
    if (auto found = key_index_.find(n->key); found != key_index_.end()) {
      std::erase(found->second, i);
      if (found->second.empty()) key_index_.erase(found);
    }
    mark[i] = static_cast<std::uint8_t>(1 + static_cast<std::size_t>(layer_list_of(n->layer)));
    any = true;
  }
  if (!any) return;
  for (std::size_t list = 0; list < kLayerListCount; ++list) {
    std::erase_if(layers_[list], [&](NodeIndex i) {
      // `mark` holds list + 1, so an index is erased only from the list of its node's own layer.
      if (i >= mark.size() || mark[i] != list + 1) return false;
      if (list == static_cast<std::size_t>(LayerList::knowledge)) {
        --nodes_[i].knowledge_entries;
        if (nodes_[i].node->kind == NodeKind::Fact) --current_facts_;
      }
      return true;
    });
  }
}

void MemoryGraph::remove_edge(EdgeIndex index) {
  if (index < edges_.size() && edges_[index].edge) unlink_edge(index);
}

// The pointer leads into the slot vector, so adding a node can invalidate it when the vector
// grows.
const MemoryNode* MemoryGraph::node(NodeIndex index) const {
  if (index >= nodes_.size() || !nodes_[index].node) return nullptr;
  return &*nodes_[index].node;
}

MemoryNode* MemoryGraph::node_mut(NodeIndex index) {
  if (index >= nodes_.size() || !nodes_[index].node) return nullptr;
  nodes_[index].revision = fresh_revision();
  return &*nodes_[index].node;
}

void MemoryGraph::set_kind(NodeIndex index, NodeKind kind) {
  if (index >= nodes_.size() || !nodes_[index].node) return;
  MemoryNode* n = &*nodes_[index].node;  // the texts stay, and so does the revision
  if (n->kind == kind) return;
  // The count follows list entries, not nodes: a fact named once by the knowledge list lowers it
  // by 1 when superseded, and a fact outside that list changes nothing.
  std::size_t entries = nodes_[index].knowledge_entries;
  if (n->kind == NodeKind::Fact) current_facts_ -= entries;
  if (kind == NodeKind::Fact) current_facts_ += entries;
  n->kind = kind;
}

std::optional<std::pair<NodeIndex, const MemoryNode*>> MemoryGraph::get_by_id(
    const std::string& id) const {
  auto found = id_index_.find(id);
  if (found == id_index_.end()) return std::nullopt;
  const MemoryNode* n = node(found->second);
  if (!n) return std::nullopt;
  return std::make_pair(found->second, n);
}

// Returns the old node, the sources of its DependsOn edges and the derived nodes made stale; an
// unknown id gives an empty set. The id index names the newest node, so a `new_node` already added
// under `old_id` would itself be found as the old one. `new_node` must be live, or `add_edge`
// throws.
std::set<NodeIndex> MemoryGraph::supersede(NodeIndex new_node, const std::string& old_id) {
  std::set<NodeIndex> affected;
  auto found = id_index_.find(old_id);
  if (found == id_index_.end()) return affected;
  NodeIndex old = found->second;
  if (!is_live(old)) return affected;  // ids of removed nodes are dropped; never an edge to one
  set_kind(old, NodeKind::Superseded);
  add_edge(new_node, old, MemoryEdge{core::now_utc(), 1.0f, EdgeKind::Supersedes});
  affected.insert(old);
  std::vector<NodeIndex> stale;
  for_each_in_edge(old, [&](const EdgeRef& e) {
    if (e.source == old) return;
    if (e.edge->kind == EdgeKind::DependsOn) affected.insert(e.source);
    // Only direct derivations become stale; nodes derived from those are not visited.
    if (e.edge->kind == EdgeKind::DerivedFrom && node(e.source)->kind == NodeKind::Derived)
      stale.push_back(e.source);
  });
  for (NodeIndex s : stale) {
    set_kind(s, NodeKind::Stale);
    affected.insert(s);
  }
  return affected;
}

std::optional<NodeLabel> MemoryGraph::node_label(NodeIndex index) const {
  auto found = node_labels_.find(index);
  if (found == node_labels_.end()) return std::nullopt;
  return found->second;
}

std::optional<EdgeRef> MemoryGraph::edge(EdgeIndex index) const {
  if (index >= edges_.size() || !edges_[index].edge) return std::nullopt;
  const EdgeSlot& slot = edges_[index];
  return EdgeRef{index, slot.source, slot.target, &*slot.edge};
}

// Indices start again from 0, but revisions do not repeat, since their counter lives outside the
// graph.
void MemoryGraph::clear() {
  *this = MemoryGraph();
}

}  // namespace kel::memgine
