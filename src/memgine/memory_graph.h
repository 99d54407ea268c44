// MemoryGraph: the memory engine's store of facts, constraints, skills and
// conversation nodes, a directed multigraph with stable indices.
//
// Node and edge slots are reused most recently freed first; an index stays
// valid until its node is removed. Each node has an outgoing and an incoming
// edge list, newest edge first; parallel edges and self-loops are allowed.
// Beside the container the graph keeps four layer lists (identity,
// knowledge, conversation, environment) in insertion order, an id index
// (id -> newest node added under it), a key index (key -> every node added
// under it; both indexes keep their entries in pools, see node_pool.h),
// per-node labels, the last conversation node that chains `Next` edges, and
// a kept count of current facts (live `Fact` entries of the knowledge list),
// so counting never walks the graph.
//
// Each live node has a revision: a number that no other state of any node of
// any graph ever had, renewed when the node is added and each time `node_mut`
// hands it out for writing. Data derived from a node's texts stays valid
// while the revision is unchanged (so a pointer from `node_mut` is written
// through before anything reads such data again).
//
// Indexes and layer lists are not touched by `remove_node`; `unindex_node`
// does that, and drops an id only while it still names the node. Kinds are
// changed only through `set_kind`, which keeps the fact count right.
// Out-of-range or vacant indices read as absent everywhere; an edge to a
// missing node and an exhausted index space are faults (std::logic_error).
// Not synchronised: used under the owning engine's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/time.h"
#include "memgine/node_pool.h"
#include "memgine/slot_allocator.h"

namespace kel::memgine {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;
inline constexpr std::uint32_t kNoIndex = 4294967295u;

enum class NodeKind : std::uint8_t {
  Identity = 0,
  Fact = 1,
  Superseded = 2,
  Derived = 3,
  Stale = 4,
  Skill = 5,
  RetiredSkill = 6,
  Turn = 7,
  Summary = 8,
  Environment = 9,
};

// Superseded, Stale and RetiredSkill: versions that are no longer current.
bool is_retired_kind(NodeKind kind);

// The memory's layers: a node's layer byte names one of the layer lists (0 and 1 identity,
// 2 knowledge, 3 conversation, 4 and up environment, by `layer_list_of`). The lists are counted
// here alone: the graph keeps one list per layer, and every walk over the lists goes to
// `kLayerListCount`.
using MemoryLayer = std::uint8_t;
inline constexpr MemoryLayer kKnowledgeLayer = 2;
inline constexpr MemoryLayer kConversationLayer = 3;
enum class LayerList : std::size_t {
  identity = 0,
  knowledge = 1,
  conversation = 2,
  environment = 3
};
inline constexpr std::size_t kLayerListCount = static_cast<std::size_t>(LayerList::environment) + 1;
LayerList layer_list_of(MemoryLayer layer);

enum class SourceLanguage : std::uint8_t {
  Rust = 0,
  Python,
  JavaScript,
  TypeScript,
  Go,
  Java,
  Cpp,
  Shell,
  Sql,
  Unknown,
};

// The content-type byte: 0-9 code of that SourceLanguage, 10 natural
// language, 12 structured data (11 is never stored and reads as code).
struct ContentType {
  std::uint8_t byte = 10;

  static ContentType natural_language() { return {10}; }
  static ContentType structured_data() { return {12}; }
  static ContentType code(SourceLanguage language) { return {static_cast<std::uint8_t>(language)}; }
  bool is_natural_language() const { return byte == 10; }
  bool is_structured_data() const { return byte == 12; }
  bool is_code() const { return !is_natural_language() && !is_structured_data(); }
  // The language of code content; Unknown for 11 and for non-code.
  SourceLanguage language() const {
    return byte <= 9 ? static_cast<SourceLanguage>(byte) : SourceLanguage::Unknown;
  }
  friend bool operator==(ContentType, ContentType) = default;
};

enum class EdgeKind : std::uint8_t {
  Supersedes = 0,
  DependsOn = 1,
  RelatedTo = 2,
  HasTrigger = 3,
  Next = 4,
  Reserved5 = 5,
  Reserved6 = 6,
  Reserved7 = 7,
  DerivedFrom = 8,
};

struct MemoryNode {
  std::string key;
  std::string content;
  std::string scope;
  std::string authority;
  std::vector<std::string> path_patterns;
  std::uint64_t use_count = 0;
  std::uint64_t success_count = 0;
  std::uint64_t failure_count = 0;
  std::optional<std::string> id;
  std::optional<core::Timestamp> created_at;
  std::optional<core::Timestamp> expires_at;
  bool is_constraint = false;
  NodeKind kind = NodeKind::Fact;
  ContentType content_type;
  MemoryLayer layer = kKnowledgeLayer;
};

struct MemoryEdge {
  core::Timestamp created_at;
  float weight = 1.0f;
  EdgeKind kind = EdgeKind::RelatedTo;
};

// An edge as the adjacency walks see it.
struct EdgeRef {
  EdgeIndex index;
  NodeIndex source;
  NodeIndex target;
  const MemoryEdge* edge;
};

using NodeLabel = std::pair<std::string, std::string>;

class MemoryGraph {
 public:
  NodeIndex add_node(MemoryNode node);
  // Room for `nodes` more nodes in the slots, the id index and the knowledge list.
  void reserve_nodes(std::size_t nodes);
  EdgeIndex add_edge(NodeIndex source, NodeIndex target, MemoryEdge edge);
  std::optional<MemoryNode> remove_node(NodeIndex index);
  void unindex_node(NodeIndex index, const std::string& key, MemoryLayer layer,
                    const std::optional<std::string>& id);
  // unindex_node for each live node of the list with its own key, layer and
  // id, walking each layer list once (so removing many nodes stays linear).
  void unindex_nodes(std::span<const NodeIndex> indices);
  void remove_edge(EdgeIndex index);

  // The live node at `index`, or null. Change its kind only with set_kind.
  const MemoryNode* node(NodeIndex index) const;
  // The same for writing; renews the node's revision.
  MemoryNode* node_mut(NodeIndex index);
  // The live node's revision; 0 for a vacant slot.
  std::uint64_t revision(NodeIndex index) const {
    return index < nodes_.size() && nodes_[index].node ? nodes_[index].revision : 0;
  }
  bool is_live(NodeIndex index) const { return node(index) != nullptr; }
  void set_kind(NodeIndex index, NodeKind kind);

  std::optional<std::pair<NodeIndex, const MemoryNode*>> get_by_id(const std::string& id) const;
  std::set<NodeIndex> supersede(NodeIndex new_node, const std::string& old_id);
  std::optional<NodeLabel> node_label(NodeIndex index) const;

  // Outgoing and incoming edges of a node, newest first (empty for a vacant slot).
  template <class F>
  void for_each_out_edge(NodeIndex index, F&& f) const;
  template <class F>
  void for_each_in_edge(NodeIndex index, F&& f) const;
  // The live edge at `index`, with its end points.
  std::optional<EdgeRef> edge(EdgeIndex index) const;

  std::size_t node_count() const { return node_count_; }
  std::size_t edge_count() const { return edge_count_; }
  std::size_t slot_count() const { return nodes_.size(); }
  std::size_t edge_slot_count() const { return edges_.size(); }
  std::size_t current_fact_count() const { return current_facts_; }

  const std::vector<NodeIndex>& layer(LayerList list) const {
    return layers_[static_cast<std::size_t>(list)];
  }
  const PooledMap<std::string, std::vector<NodeIndex>>& key_index() const { return key_index_; }
  const PooledHashMap<std::string, NodeIndex>& id_index() const { return id_index_; }
  const std::map<NodeIndex, NodeLabel>& node_labels() const { return node_labels_; }
  std::optional<NodeIndex> last_sequence_node() const { return last_sequence_node_; }
  void set_last_sequence_node(std::optional<NodeIndex> index) { last_sequence_node_ = index; }

  // Labels have no writer in the system; tests set them to exercise the filters.
  void set_node_label(NodeIndex index, NodeLabel label) { node_labels_[index] = std::move(label); }
  void drop_node_label(NodeIndex index) { node_labels_.erase(index); }

  void clear();

 private:
  struct NodeSlot {
    std::optional<MemoryNode> node;
    EdgeIndex first_out = kNoIndex;
    EdgeIndex first_in = kNoIndex;
    NodeIndex next_free = kNoIndex;
    std::uint32_t knowledge_entries = 0;  // how often the knowledge list names this index
    std::uint64_t revision = 0;
  };
  struct EdgeSlot {
    std::optional<MemoryEdge> edge;
    NodeIndex source = kNoIndex;
    NodeIndex target = kNoIndex;
    EdgeIndex next_out = kNoIndex;
    EdgeIndex next_in = kNoIndex;
    EdgeIndex next_free = kNoIndex;
  };

  void unlink_edge(EdgeIndex index);
  std::vector<NodeIndex>& layer_mut(MemoryLayer layer) {
    return layers_[static_cast<std::size_t>(layer_list_of(layer))];
  }

  std::vector<NodeSlot, SlotAllocator<NodeSlot>> nodes_;
  std::vector<EdgeSlot, SlotAllocator<EdgeSlot>> edges_;
  NodeIndex free_node_ = kNoIndex;
  EdgeIndex free_edge_ = kNoIndex;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
  std::size_t current_facts_ = 0;
  std::vector<NodeIndex> layers_[kLayerListCount];
  std::optional<NodeIndex> last_sequence_node_;
  PooledHashMap<std::string, NodeIndex> id_index_;
  PooledMap<std::string, std::vector<NodeIndex>> key_index_;
  std::map<NodeIndex, NodeLabel> node_labels_;
};

template <class F>
void MemoryGraph::for_each_out_edge(NodeIndex index, F&& f) const {
  if (index >= nodes_.size() || !nodes_[index].node) return;
  for (EdgeIndex e = nodes_[index].first_out; e != kNoIndex; e = edges_[e].next_out)
    f(EdgeRef{e, edges_[e].source, edges_[e].target, &*edges_[e].edge});
}

template <class F>
void MemoryGraph::for_each_in_edge(NodeIndex index, F&& f) const {
  if (index >= nodes_.size() || !nodes_[index].node) return;
  for (EdgeIndex e = nodes_[index].first_in; e != kNoIndex; e = edges_[e].next_in)
    f(EdgeRef{e, edges_[e].source, edges_[e].target, &*edges_[e].edge});
}

}  // namespace kel::memgine
