/*
 * Answers questions about a proposal's effect by reusing the verifier. A simulation is a full
 * verification of which only the final state is kept, and equivalence simulates both proposals
 * from each test state and compares the outcomes. Optimising simulates nothing and works from the
 * declared writes alone.
 */
#include "verify/simulation.h"

#include <limits>
#include <unordered_set>

#include "verify/verifier.h"
#include "verify/written_keys.h"

namespace kel::verify {
namespace {

std::vector<ir::Map> builtin_test_states() {
  ir::Map xy;
  xy.emplace("x", json::Value(std::uint64_t{1}));
  xy.emplace("y", json::Value(std::uint64_t{2}));
  return {ir::Map{}, std::move(xy)};
}

}  // namespace

ir::Map simulate_proposal(const ir::ActionProposal& proposal,
                          const std::optional<ir::Map>& initial_state) {
  return verify_with_simulation(proposal, initial_state, std::nullopt,
                                std::numeric_limits<std::uint64_t>::max())
      .simulated_state;
}

ir::ActionProposal optimize_proposal(const ir::ActionProposal& proposal) {
  // Collected over the whole proposal before anything is removed, so a dependency on a key that a
  // later action writes is kept too.
  std::unordered_set<std::string> written;
  for (const ir::Action& action : proposal.actions) {
    for (std::string& key : written_keys(action)) written.insert(std::move(key));
  }
  ir::ActionProposal optimized = proposal;
  for (ir::Action& action : optimized.actions) {
    std::erase_if(action.state_dependencies,
                  [&](const std::string& key) { return !written.contains(key); });
  }
  return optimized;
}

bool states_equal(const ir::Map& a, const ir::Map& b) {
  if (a.size() != b.size()) return false;
  // The size test above keeps j in range; keys are compared by position.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !json::strict_equal(i->second, j->second)) return false;
  }
  return true;
}

bool proposals_equivalent(const ir::ActionProposal& first, const ir::ActionProposal& second,
                          const std::optional<std::vector<ir::Map>>& test_states) {
  // An empty list of test states compares nothing and gives true.
  for (const ir::Map& state : test_states ? *test_states : builtin_test_states()) {
    if (!states_equal(simulate_proposal(first, state), simulate_proposal(second, state)))
      return false;
  }
  return true;
}

}  // namespace kel::verify
