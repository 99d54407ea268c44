// Fact ingestion: one fact becomes one knowledge-layer node with a unique id,
// its detected content type, dependency and same-key edges, and optionally
// the supersession of an older fact. Same-key facts come from the key index,
// so ingestion never walks all facts.
#include <string>

#include "core/trace.h"
#include "memgine/content_type.h"
#include "memgine/memgine.h"

namespace kel::memgine {

namespace {

constexpr const char* kTarget = "kel_memgine::engine";

// The kind alone does not decide: a Fact whose layer belongs to another list than knowledge is not
// current. A null node gives false, so lookups can be passed in unchecked.
bool is_current_fact(const MemoryNode* n) {
  return n && n->kind == NodeKind::Fact && layer_list_of(n->layer) == LayerList::knowledge;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

}  // namespace

void Memgine::reserve_facts(std::size_t facts) {
  graph.reserve_nodes(facts);
  // The ids already counted are added in, so that the room is for `facts` more and not for `facts`
  // in total.
  id_counts.reserve(id_counts.size() + facts);
}

NodeIndex Memgine::ingest_fact(const std::string& fact_id, std::string key, std::string value,
                               const std::string& source_type, std::string authority,
                               core::Timestamp ts, std::string scope,
                               const std::optional<std::string>& supersedes,
                               std::vector<std::string> depends_on, bool is_constraint,
                               std::optional<ContentType> content_type) {
  // Formatting the time and joining the dependencies serve the span alone, so both are skipped
  // while tracing is off.
  std::string ts_text = core::tracing_enabled() ? core::format_rfc3339(ts) : std::string();
  core::TraceSpan span(core::TraceLevel::info, kTarget, "memgine.ingest_fact",
                       {{"_source_type", source_type},
                        {"authority", authority},
                        {"ts", ts_text},
                        {"scope", scope},
                        {"supersedes", supersedes.value_or("")},
                        {"depends_on", core::tracing_enabled() ? joined(depends_on) : ""},
                        {"is_constraint", is_constraint},
                        {"fact_id", fact_id},
                        {"key", key}});

  std::uint64_t count = ++id_counts[fact_id];
  // The first "f" keeps its id, the second becomes "f-2", the third "f-3". Removing a node leaves
  // the count as it is, so later repeats go on with higher numbers.
  std::string node_id = count == 1 ? fact_id : fact_id + "-" + std::to_string(count);

  MemoryNode node;
  node.key = key;
  // Detection reads `value`, so it has to come before the next line moves it away.
  node.content_type = content_type ? *content_type : detect_content_type(value);
  node.content = std::move(value);
  node.scope = std::move(scope);
  node.authority = std::move(authority);
  node.id = node_id;
  node.created_at = ts;
  node.is_constraint = is_constraint;
  node.kind = NodeKind::Fact;
  node.layer = kKnowledgeLayer;
  NodeIndex added = graph.add_node(std::move(node));
  queue_for_embedding(added);

  core::Timestamp now = core::now_utc();
  // A dependency id that names no node is passed over without an edge or an error.
  for (const std::string& dep : depends_on)
    if (auto target = graph.get_by_id(dep))
      graph.add_edge(added, target->first, MemoryEdge{now, 1.0f, EdgeKind::DependsOn});

  auto same_key = graph.key_index().find(key);
  if (same_key != graph.key_index().end()) {
    std::vector<NodeIndex> related;
    // The new fact is skipped so that it is not related to itself, and facts that are no longer
    // current get no edge.
    for (NodeIndex i : same_key->second)
      if (i != added && is_current_fact(graph.node(i))) related.push_back(i);
    for (NodeIndex i : related)
      graph.add_edge(added, i, MemoryEdge{now, 0.5f, EdgeKind::RelatedTo});
  }

  if (!supersedes) return added;
  std::optional<std::string> old_id;
  // `supersedes` is tried as a node id first and as a key second. By key, the first current fact
  // in the index's order is taken, never the one just added.
  if (graph.get_by_id(*supersedes)) {
    old_id = *supersedes;
  } else if (auto by_key = graph.key_index().find(*supersedes); by_key != graph.key_index().end()) {
    for (NodeIndex i : by_key->second) {
      const MemoryNode* n = graph.node(i);
      if (i == added || !is_current_fact(n)) continue;
      old_id = n->id;
      break;
    }
  }
  // A name that matches nothing still leaves the new fact in place; only the supersession is
  // dropped.
  if (!old_id) return added;
  for (NodeIndex i : graph.supersede(added, *old_id)) {
    const MemoryNode* n = graph.node(i);
    // The new fact's own id is kept out, so this call cannot mark it as stale.
    if (n && n->id && *n->id != node_id) stale_ids.insert(*n->id);
  }
  return added;
}

}  // namespace kel::memgine
