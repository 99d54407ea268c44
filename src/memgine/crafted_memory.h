// Crafted memory, for tests and the memgine_probe tool: nodes of any kind
// (Identity, Turn, Summary, Environment, Derived, ...), expiries, labels and
// edges of any kind, which no engine operation creates, inserted as they are.
//
// The graph file that `load_crafted_graph` reads:
//   {"nodes": [null | {"kind": "<NodeKind>", "key": ..., "content": ...}, ...],
//    "edges": [{"from": i, "to": j, "kind": <0..8>, "weight": w}, ...]}
// Nodes take their index from their position (null leaves a vacant slot);
// edges are added in order. A node may also give "id", "scope",
// "authority", "is_constraint", "created_at" and "expires_at" (Unix
// seconds), "label" ([a, b]), "content_type" (a stored name; detected when
// absent) and "layer" (a layer byte; by default 1 for Identity, 3 for Turn
// and Summary, 4 for Environment, else 2).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "memgine/memgine.h"

namespace kel::memgine {

std::optional<NodeKind> node_kind_from_name(std::string_view name);
const char* node_kind_name(NodeKind kind);

NodeIndex insert_crafted_node(Memgine& memgine, MemoryNode node);
void insert_crafted_edge(Memgine& memgine, NodeIndex from, NodeIndex to, EdgeKind kind,
                         float weight);

// Adds the file's nodes and edges to the engine; an error names the first bad
// entry (a member of another type than its own included) and never throws.
Status load_crafted_graph(Memgine& memgine, std::string_view json_text);

}  // namespace kel::memgine
