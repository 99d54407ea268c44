// Companions of the verifier that need no tool and no live state:
//
//   simulate_proposal     the state a proposal would leave behind
//   optimize_proposal     the proposal without the state dependencies that no
//                         action of it writes
//   proposals_equivalent  whether two proposals leave equal states from the
//                         same test states
//
// States are equal when they hold the same keys with strictly equal values
// (1 and 1.0 differ). None of these fails or changes its arguments.
// Thread safety: pure.
#pragma once

#include <optional>
#include <vector>

#include "ir/actions.h"

namespace kel::verify {

// The verifier's simulation without limits: actions in level order, each
// state_write with a string "key" writing its "value" (null when absent),
// then its expected effects. Failed checks do not stop or change it.
ir::Map simulate_proposal(const ir::ActionProposal& proposal,
                          const std::optional<ir::Map>& initial_state);

// Every field copied; each action's state dependencies keep, in order, only
// the keys that some action of the proposal writes.
ir::ActionProposal optimize_proposal(const ir::ActionProposal& proposal);

// The test states, or without them the empty state and {"x": 1, "y": 2}.
bool proposals_equivalent(const ir::ActionProposal& first, const ir::ActionProposal& second,
                          const std::optional<std::vector<ir::Map>>& test_states);

bool states_equal(const ir::Map& a, const ir::Map& b);

}  // namespace kel::verify
