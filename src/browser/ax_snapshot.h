// Reading the browser's accessibility node list ("nodes" of
// Accessibility.getFullAXTree) into snapshot records.
//
// Ignored nodes give no record but keep their position, so record ids
// ("ax_" plus the position) can have gaps. A child reference is "ax_" plus
// the child's position in the same list, so it names that child's record
// (a child not in the list keeps the browser's own id after "ax_"). Roles,
// names and values follow the rules of `AccessibilityNode`: a role that is
// no string is "unknown"; a name or value that is no string, or is empty, is
// absent. A name is given once: the browser names the parts of a labelled
// date or time field (its month, hour, picker button, ...) with the part's
// own label twice over ("Month Month"), and a name that is the value of the
// source that gave it twice over, joined by a blank, is read as that value.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/browser_backend.h"

namespace kel::browser {

struct SnapshotEntry {
  AccessibilityNode node;                   // bounds still zero
  std::optional<std::int64_t> dom_node_id;  // the node's "backendDOMNodeId"
};

std::vector<SnapshotEntry> read_snapshot(const nlohmann::json& nodes);

// The content box of a DOM.getBoxModel reply; zero when its content quad
// has fewer than 8 numbers. Widths and heights are never negative.
Bounds content_bounds(const nlohmann::json& box_model_reply);

}  // namespace kel::browser
