/*
 * Asks the owned rules in turn and turns each returned message into a violation carrying the
 * rule's name and the action's id.
 */
#include "state/policy_engine.h"

namespace kel::state {

void PolicyEngine::register_rule(std::string name, std::unique_ptr<PolicyRule> rule) {
  entries_.emplace_back(std::move(name), std::move(rule));
}

std::vector<PolicyViolation> PolicyEngine::check(const ir::Action& action,
                                                 const StateStore& state) const {
  std::vector<PolicyViolation> violations;
  for (const auto& [name, rule] : entries_) {
    std::optional<std::string> message;
    // Caught inside the loop, an exception costs only that rule's answer.
    try {
      message = rule->check(action, state);
    } catch (...) {
      message = "policy '" + name + "' panicked during check";
    }
    if (message) violations.push_back({name, action.id, std::move(*message)});
  }
  return violations;
}

}  // namespace kel::state
