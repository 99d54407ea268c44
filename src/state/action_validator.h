// validate_action: checks one action just before it runs.
//
// Reports every problem in the order checked: an unregistered tool (then no
// parameter check), each missing required parameter of a registered tool,
// each failed precondition (on the live store, so nothing is a pending
// write), each missing state dependency. The action is valid exactly when
// `issues` is empty. Never fails.
// Thread safety: reads the registry (the caller holds its read lock) and the
// store (each question takes the store's lock alone, so a validation is not
// one atomic view while other threads write).
#pragma once

#include <string>
#include <vector>

#include "ir/actions.h"
#include "ir/tool_schema.h"
#include "state/state_store.h"

namespace kel::state {

struct ValidationIssue {
  std::string action_id;
  std::string message;
};

struct ActionValidation {
  std::string action_id;
  std::vector<ValidationIssue> issues;
  bool valid() const { return issues.empty(); }
};

ActionValidation validate_action(const ir::Action& action, const StateStore& state,
                                 const ir::ToolRegistry& tools);

}  // namespace kel::state
