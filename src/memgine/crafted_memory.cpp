#include "memgine/crafted_memory.h"

#include <array>
#include <vector>

#include "core/json/reader.h"
#include "memgine/content_type.h"

namespace kel::memgine {

namespace {

constexpr std::array<const char*, 10> kKindNames = {
    "Identity", "Fact",         "Superseded", "Derived", "Stale",
    "Skill",    "RetiredSkill", "Turn",       "Summary", "Environment"};

MemoryLayer default_layer(NodeKind kind) {
  switch (kind) {
    case NodeKind::Identity:
      return 1;
    case NodeKind::Turn:
    case NodeKind::Summary:
      return kConversationLayer;
    case NodeKind::Environment:
      return 4;
    default:
      return kKnowledgeLayer;
  }
}

std::optional<core::Timestamp> seconds_member(const json::Value& v, const char* key) {
  auto found = v.find(key);
  if (found == v.end() || !found->is_number()) return std::nullopt;
  return core::Timestamp{found->get<std::int64_t>(), 0};
}

std::string text_of(const json::Value& v, const char* key) {
  auto found = v.find(key);
  return found != v.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Result<MemoryNode> crafted_node(const json::Value& v, std::size_t position) {
  std::string where = "node " + std::to_string(position);
  if (!v.is_object()) return Err(where + ": not an object");
  auto kind = node_kind_from_name(text_of(v, "kind"));
  if (!kind) return Err(where + ": unknown kind \"" + text_of(v, "kind") + "\"");
  MemoryNode n;
  n.kind = *kind;
  n.key = text_of(v, "key");
  n.content = text_of(v, "content");
  n.scope = v.contains("scope") ? text_of(v, "scope") : "global";
  n.authority = v.contains("authority") ? text_of(v, "authority") : "peer";
  if (v.contains("id")) n.id = text_of(v, "id");
  n.is_constraint = v.value("is_constraint", false);
  n.created_at = seconds_member(v, "created_at").value_or(core::now_utc());
  n.expires_at = seconds_member(v, "expires_at");
  n.content_type = v.contains("content_type") ? content_type_from_str(text_of(v, "content_type"))
                                              : detect_content_type(n.content);
  n.layer = v.contains("layer") ? v["layer"].get<MemoryLayer>() : default_layer(*kind);
  return n;
}

}  // namespace

std::optional<NodeKind> node_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (name == kKindNames[i]) return static_cast<NodeKind>(i);
  return std::nullopt;
}

const char* node_kind_name(NodeKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

NodeIndex insert_crafted_node(Memgine& memgine, MemoryNode node) {
  return memgine.graph.add_node(std::move(node));
}

void insert_crafted_edge(Memgine& memgine, NodeIndex from, NodeIndex to, EdgeKind kind,
                         float weight) {
  memgine.graph.add_edge(from, to, MemoryEdge{core::now_utc(), weight, kind});
}

Status load_crafted_graph(Memgine& memgine, std::string_view json_text) {
  auto parsed = json::parse_value(json_text);
  if (!parsed) return Err(parsed.error().display());
  const json::Value& file = *parsed;
  if (!file.is_object()) return Err(std::string("the graph file is not an object"));
  std::vector<NodeIndex> vacant;
  const json::Value nodes = file.value("nodes", json::Value::array());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].is_null()) {
      vacant.push_back(insert_crafted_node(memgine, MemoryNode{}));
      continue;
    }
    auto node = crafted_node(nodes[i], i);
    if (!node) return Err(node.error());
    NodeIndex index = insert_crafted_node(memgine, std::move(node).value());
    if (auto label = nodes[i].find("label"); label != nodes[i].end() && label->size() == 2)
      memgine.graph.set_node_label(
          index, {(*label)[0].get<std::string>(), (*label)[1].get<std::string>()});
  }
  for (NodeIndex i : vacant) memgine.remove_node(i);
  const json::Value edges = file.value("edges", json::Value::array());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const json::Value& e = edges[i];
    auto from = e.value("from", kNoIndex), to = e.value("to", kNoIndex);
    auto kind = e.value("kind", 255u);
    if (!memgine.graph.is_live(from) || !memgine.graph.is_live(to) || kind > 8)
      return Err("edge " + std::to_string(i) + ": unknown end point or kind");
    insert_crafted_edge(memgine, from, to, static_cast<EdgeKind>(kind), e.value("weight", 1.0f));
  }
  return {};
}

}  // namespace kel::memgine
