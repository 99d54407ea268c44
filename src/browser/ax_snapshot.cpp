/*
 * Turns browser replies, already parsed as JSON, into snapshot records and boxes. A node list is
 * read in two passes: the first maps browser ids to list positions, the second builds the records
 * and rewrites child ids through that map. Members are type-checked before they are read, so a
 * missing or mistyped one becomes an absent or default value instead of an exception.
 */
#include "browser/ax_snapshot.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace kel::browser {

using nlohmann::json;

namespace {

// The "value" member of a property such as "role" or "name", when a string.
const json* string_value(const json& node, const char* key) {
  auto property = node.find(key);
  if (property == node.end() || !property->is_object()) return nullptr;
  auto value = property->find("value");
  if (value == property->end() || !value->is_string()) return nullptr;
  // Points into `node`, so it is valid only while that JSON lives unchanged.
  return &*value;
}

std::optional<std::string> non_empty(const json* value) {
  if (value == nullptr || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// The value of the name source that gave the name: the first one with a
// string value that a higher source did not supersede.
const json* winning_name_source(const json& node) {
  auto name = node.find("name");
  if (name == node.end() || !name->is_object()) return nullptr;
  auto sources = name->find("sources");
  if (sources == name->end() || !sources->is_array()) return nullptr;
  for (const json& source : *sources) {
    if (!source.is_object()) continue;
    auto superseded = source.find("superseded");
    if (superseded != source.end() && superseded->is_boolean() && superseded->get<bool>()) continue;
    // A source without a string value is passed over and the search goes on; an empty string still
    // counts as found.
    if (const json* value = string_value(source, "value")) return value;
  }
  return nullptr;
}

// The name of a node, given once (see ax_snapshot.h).
std::optional<std::string> node_name(const json& node) {
  std::optional<std::string> name = non_empty(string_value(node, "name"));
  const json* source = winning_name_source(node);
  if (!name || source == nullptr) return name;
  const std::string& once = source->get_ref<const std::string&>();
  // With the source value "Day", "Day Day" becomes "Day" and "Day Night" stays. Without the
  // emptiness test, a name of one blank would match an empty value and become an empty name.
  if (!once.empty() && *name == once + " " + once) return once;
  return name;
}

// Strings and integers share one key form, so 7 and "7" match.
std::string id_text(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  return id.dump();
}

}  // namespace

std::vector<SnapshotEntry> read_snapshot(const json& nodes) {
  std::vector<SnapshotEntry> entries;
  if (!nodes.is_array()) return entries;
  // Filled completely before the records are built, because a child may stand later in the list
  // than its parent. Ignored nodes are entered too; for a repeated id, `emplace` keeps the first
  // position.
  std::unordered_map<std::string, std::size_t> position_of;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].is_object() && nodes[i].contains("nodeId"))
      position_of.emplace(id_text(nodes[i]["nodeId"]), i);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const json& raw = nodes[i];
    if (!raw.is_object()) continue;
    // Only `true` hides a node; an "ignored" of another type is read as absent.
    auto ignored = raw.find("ignored");
    if (ignored != raw.end() && ignored->is_boolean() && ignored->get<bool>()) continue;
    SnapshotEntry entry;
    AccessibilityNode& node = entry.node;
    node.id = "ax_" + std::to_string(i);
    const json* role = string_value(raw, "role");
    node.role = role != nullptr ? role->get<std::string>() : "unknown";
    node.name = node_name(raw);
    node.value = non_empty(string_value(raw, "value"));
    auto children = raw.find("childIds");
    if (children != raw.end() && children->is_array()) {
      for (const json& child : *children) {
        std::string text = id_text(child);
        auto at = position_of.find(text);
        node.children.push_back("ax_" +
                                (at != position_of.end() ? std::to_string(at->second) : text));
      }
    }
    auto dom = raw.find("backendDOMNodeId");
    if (dom != raw.end() && dom->is_number_integer()) entry.dom_node_id = dom->get<std::int64_t>();
    entries.push_back(std::move(entry));
  }
  return entries;
}

Bounds content_bounds(const json& reply) {
  if (!reply.is_object()) return {};
  const json model = reply.value("model", json::object());
  auto quad = model.find("content");
  if (quad == model.end() || !quad->is_array() || quad->size() < 8) return {};
  double c[8];
  for (int i = 0; i < 8; ++i) {
    if (!(*quad)[i].is_number()) return {};
    c[i] = (*quad)[i].get<double>();
  }
  // The quad holds four x, y corners. For 10,20 110,20 110,50 10,50 the width is 110 - 10 = 100
  // and the height 50 - 20 = 30.
  return Bounds{c[0], c[1], std::max(c[2] - c[0], 0.0), std::max(c[5] - c[1], 0.0)};
}

}  // namespace kel::browser
