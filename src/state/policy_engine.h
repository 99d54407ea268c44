// PolicyEngine: the named rules that may veto an action before it runs.
//
// Rules are asked in registration order, every one of them, each giving at
// most one PolicyViolation; a rule that throws yields the violation
// "policy '<name>' panicked during check" and checking goes on. Names are not
// checked for uniqueness.
// Thread safety: `check` only reads and may run concurrently; `register_rule`
// needs exclusive access (the engine runtime guards the engine with a
// read-write lock). Rules must be safe to call from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ir/actions.h"
#include "state/state_store.h"

namespace kel::state {

class PolicyRule {
 public:
  virtual ~PolicyRule() = default;
  // None when the rule has no objection, otherwise the violation message.
  virtual std::optional<std::string> check(const ir::Action& action,
                                           const StateStore& state) const = 0;
};

struct PolicyViolation {
  std::string policy_name;
  std::string action_id;
  std::string message;
};

class PolicyEngine {
 public:
  void register_rule(std::string name, std::unique_ptr<PolicyRule> rule);
  std::vector<PolicyViolation> check(const ir::Action& action, const StateStore& state) const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<PolicyRule>>> entries_;
};

}  // namespace kel::state
