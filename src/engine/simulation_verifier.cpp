/*
 * Adapts the simulating proposal verifier to the engine's ReplacementVerifier interface, turning
 * its issues into plain messages.
 */
#include "engine/simulation_verifier.h"

#include "verify/verifier.h"

namespace kel::engine {
namespace {

class SimulationVerifier final : public ReplacementVerifier {
 public:
  std::vector<std::string> errors(const ir::ActionProposal& proposal,
                                  const state::StateSnapshot& state,
                                  const std::unordered_set<std::string>& tool_names,
                                  std::size_t max_actions) override {
    const auto result = verify::verify_with_simulation(
        proposal, ir::Map(state.begin(), state.end()), tool_names, max_actions);
    std::vector<std::string> messages;
    // A valid result yields no messages whatever issues it lists; otherwise issues below error
    // severity are dropped.
    if (result.valid) return messages;
    for (const auto& issue : result.issues) {
      if (issue.severity == verify::Severity::error) messages.push_back(issue.message);
    }
    return messages;
  }
};

}  // namespace

std::shared_ptr<ReplacementVerifier> simulation_verifier() {
  // Created on the first call and shared by all callers, which works because the class has no
  // fields.
  static const auto verifier = std::make_shared<SimulationVerifier>();
  return verifier;
}

}  // namespace kel::engine
