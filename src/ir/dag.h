// compute_execution_levels: groups a proposal's action indices into levels so
// that every action comes after the actions whose state writes it depends on.
//
// An action depends on the last writer of each of its state dependencies when
// that writer stands before it (writers: the "key" of a state_write and the
// keys of expected effects), and a state_write depends on every earlier
// state_write of the same key. Every index appears in exactly one level; each
// level is non-empty and ascending; no action depends on one of its own
// level. Runs in time linear in the number of actions and keys: since every
// dependency points to a lower index, an action's level is one more than the
// highest level among its dependencies.
// Thread safety: pure.
#pragma once

#include <cstddef>
#include <vector>

#include "ir/actions.h"

namespace kel::ir {

std::vector<std::vector<std::size_t>> compute_execution_levels(const std::vector<Action>& actions);

}  // namespace kel::ir
