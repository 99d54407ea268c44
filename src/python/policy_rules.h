// The policy rules a Python program registers by type name, evaluated by the
// engine itself (no Python code runs when a rule is checked):
//
//   "deny_tool"        target                an action naming exactly that tool
//                                            violates: "tool '{}' denied by policy"
//   "deny_tool_param"  target, key, pattern  that tool's parameter `key`, as text
//                                            (a string's content, else compact
//                                            JSON), containing `pattern`:
//                                            "param '{}' matches denied pattern '{}'"
//   "require_state"    key, expected value   the state key must hold a strictly
//                                            equal value: "state['{}'] must be {}"
//
// An absent text is captured as the empty string; an absent or unreadable
// value_json as JSON null. Rule names are compared exactly.
// Thread safety: the rules are immutable and may be checked concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "state/policy_engine.h"

namespace kel::python {

struct PolicyRuleArguments {
  std::string rule;
  std::optional<std::string> target;
  std::optional<std::string> key;
  std::optional<std::string> pattern;
  std::optional<std::string> value_json;
};

// The rule, or "unknown rule type: {}" with the type name unchanged.
Result<std::unique_ptr<state::PolicyRule>> build_policy_rule(const PolicyRuleArguments& arguments);

}  // namespace kel::python
