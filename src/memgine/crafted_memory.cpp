/*
 * Reads a JSON graph description and inserts it into an engine in a fixed order: all nodes, then
 * the removal of placeholders, then the edges, whose end points must be live by then. Entries are
 * read through `MemberReader`, which replaces a mistyped member by nothing and remembers the
 * error, so its users must check `error()` before they trust the defaults. Loading stops at the
 * first bad entry and does not undo what was inserted before it.
 */
#include "memgine/crafted_memory.h"

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/json/reader.h"
#include "memgine/content_type.h"

namespace kel::memgine {

namespace {

// Indexed by the numeric value of NodeKind in both directions, so the order must follow the enum;
// a kind added in its middle needs its name at the same place here.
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

// Reads the members of one entry; a member of another type than wanted reads
// as absent, and the first such member is kept as the entry's error,
// "{where}: \"{key}\" is not {what}".
class MemberReader {
 public:
  MemberReader(const json::Value& entry, std::string where)
      : entry_(entry), where_(std::move(where)) {}

  // A mistyped member returns the same nullopt as an absent one, so a caller's `value_or` hides it
  // until `error()` is checked.
  template <class T>
  std::optional<T> get(const char* key) {
    auto found = entry_.find(key);
    if (found == entry_.end()) return std::nullopt;
    if (holds<T>(*found)) return found->get<T>();
    // Later errors are ignored, so the message names the first bad member in reading order, as in:
    // node 3: "key" is not a text.
    if (!error_) error_ = where_ + ": \"" + key + "\" is not " + expected<T>();
    return std::nullopt;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  template <class T>
  static bool holds(const json::Value& v) {
    if constexpr (std::is_same_v<T, bool>) return v.is_boolean();
    if constexpr (std::is_same_v<T, std::string>) return v.is_string();
    if constexpr (std::is_floating_point_v<T>) return v.is_number();
    if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return v.is_number_integer();
    // The range is tested on the 64-bit value before the conversion, so for a one-byte type 300 is
    // refused instead of wrapping to 44. bool is excluded because it also counts as an unsigned
    // integral type.
    if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
      return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<T>::max();
    return false;
  }

  template <class T>
  static const char* expected() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    if constexpr (std::is_same_v<T, std::string>) return "a text";
    if constexpr (std::is_floating_point_v<T>) return "a number";
    // `is_signed_v` is also true for floating types, so their case has to come before this one.
    if constexpr (std::is_signed_v<T>) return "an integer";
    return "an unsigned integer in range";
  }

  // Held by reference: the entry must outlive the reader.
  const json::Value& entry_;
  std::string where_;
  std::optional<std::string> error_;
};

// Keeps an absent time absent, which lets `created_at` fall back to the current time while
// `expires_at` stays unset.
std::optional<core::Timestamp> seconds(const std::optional<std::int64_t>& unix_seconds) {
  if (!unix_seconds) return std::nullopt;
  return core::Timestamp{*unix_seconds, 0};
}

Result<MemoryNode> crafted_node(const json::Value& v, std::size_t position) {
  std::string where = "node " + std::to_string(position);
  if (!v.is_object()) return Err(where + ": not an object");
  MemberReader member(v, where);
  const std::string kind_name = member.get<std::string>("kind").value_or("");
  // Checked before the name is looked up, since a kind of the wrong type has been read as "" and
  // would otherwise be reported as an unknown kind.
  if (member.error()) return Err(*member.error());
  auto kind = node_kind_from_name(kind_name);
  if (!kind) return Err(where + ": unknown kind \"" + kind_name + "\"");
  MemoryNode n;
  n.kind = *kind;
  n.key = member.get<std::string>("key").value_or("");
  n.content = member.get<std::string>("content").value_or("");
  n.scope = member.get<std::string>("scope").value_or("global");
  n.authority = member.get<std::string>("authority").value_or("peer");
  n.id = member.get<std::string>("id");
  n.is_constraint = member.get<bool>("is_constraint").value_or(false);
  n.created_at = seconds(member.get<std::int64_t>("created_at")).value_or(core::now_utc());
  n.expires_at = seconds(member.get<std::int64_t>("expires_at"));
  const auto content_type = member.get<std::string>("content_type");
  // Detection works on the content, so `content` has to be read before this step.
  n.content_type =
      content_type ? content_type_from_str(*content_type) : detect_content_type(n.content);
  n.layer = member.get<MemoryLayer>("layer").value_or(default_layer(*kind));
  // One check covers all the reads since the kind; a node filled with defaults in place of
  // mistyped members is discarded here.
  if (member.error()) return Err(*member.error());
  return n;
}

// The node's "label", when it has one: a pair of texts.
Result<std::optional<NodeLabel>> crafted_label(const json::Value& v, std::size_t position) {
  // An absent label is a success holding an empty optional, while a null label is an error because
  // it is not an array.
  auto found = v.find("label");
  if (found == v.end()) return std::optional<NodeLabel>();
  const json::Value& label = *found;
  if (!label.is_array() || label.size() != 2 || !label[0].is_string() || !label[1].is_string())
    return Err("node " + std::to_string(position) + ": \"label\" is not a pair of texts");
  return std::optional<NodeLabel>(
      NodeLabel{label[0].get<std::string>(), label[1].get<std::string>()});
}

}  // namespace

std::optional<NodeKind> node_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (name == kKindNames[i]) return static_cast<NodeKind>(i);
  return std::nullopt;
}

const char* node_kind_name(NodeKind kind) {
  // The index is not checked, so `kind` must be one of the ten named values.
  return kKindNames[static_cast<std::size_t>(kind)];
}

NodeIndex insert_crafted_node(Memgine& memgine, MemoryNode node) {
  return memgine.graph.add_node(std::move(node));
}

void insert_crafted_edge(Memgine& memgine, NodeIndex from, NodeIndex to, EdgeKind kind,
                         float weight) {
  memgine.graph.add_edge(from, to, MemoryEdge{core::now_utc(), weight, kind});
}

namespace {

// The file's list under `name`: an array, empty when absent.
Result<json::Value> crafted_list(const json::Value& file, const char* name) {
  // A missing list reads as empty, so a file with only nodes, or even an empty object, loads.
  auto found = file.find(name);
  if (found == file.end()) return json::Value::array();
  if (!found->is_array()) return Err("\"" + std::string(name) + "\" is not an array");
  return *found;
}

Status add_crafted_edge(Memgine& memgine, const json::Value& e, std::size_t position) {
  const std::string where = "edge " + std::to_string(position);
  if (!e.is_object()) return Err(where + ": not an object");
  MemberReader member(e, where);
  // The defaults of the end points and the kind exist to fail the check below: an absent kind
  // becomes 255, above the limit of 8. Only the weight is optional, at 1.
  const NodeIndex from = member.get<NodeIndex>("from").value_or(kNoIndex);
  const NodeIndex to = member.get<NodeIndex>("to").value_or(kNoIndex);
  const unsigned kind = member.get<unsigned>("kind").value_or(255u);
  const float weight = member.get<float>("weight").value_or(1.0f);
  if (member.error()) return Err(*member.error());
  // The limit has to be tested before the cast to EdgeKind, which would accept any number.
  if (!memgine.graph.is_live(from) || !memgine.graph.is_live(to) || kind > 8)
    return Err(where + ": unknown end point or kind");
  insert_crafted_edge(memgine, from, to, static_cast<EdgeKind>(kind), weight);
  return {};
}

}  // namespace

// Edge end points are used as graph indexes without an offset, so they match positions in the file
// only if the engine's graph was empty before the call.
Status load_crafted_graph(Memgine& memgine, std::string_view json_text) {
  auto parsed = json::parse_value(json_text);
  if (!parsed) return Err(parsed.error().display());
  const json::Value& file = *parsed;
  if (!file.is_object()) return Err(std::string("the graph file is not an object"));
  auto nodes = crafted_list(file, "nodes");
  if (!nodes) return Err(std::move(nodes).error());
  auto edges = crafted_list(file, "edges");
  if (!edges) return Err(std::move(edges).error());
  std::vector<NodeIndex> vacant;
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const json::Value& entry = (*nodes)[i];
    if (entry.is_null()) {
      // A null entry gets a placeholder node so that the following entries keep their positions:
      // in [A, null, B], B gets index 2. The slot stays occupied until all nodes are in, so no
      // later node can land in it.
      vacant.push_back(insert_crafted_node(memgine, MemoryNode{}));
      continue;
    }
    auto node = crafted_node(entry, i);
    if (!node) return Err(std::move(node).error());
    // Read before the node is inserted, so an entry with a bad label adds nothing to the graph.
    auto label = crafted_label(entry, i);
    if (!label) return Err(std::move(label).error());
    NodeIndex index = insert_crafted_node(memgine, std::move(node).value());
    if (*label) memgine.graph.set_node_label(index, std::move(**label));
  }
  // Must come before the edges, so that an edge naming a vacant position is refused as not live.
  for (NodeIndex i : vacant) memgine.remove_node(i);
  for (std::size_t i = 0; i < edges->size(); ++i)
    if (Status s = add_crafted_edge(memgine, (*edges)[i], i); !s) return s;
  return {};
}

}  // namespace kel::memgine
