/*
 * Collects problem texts from the tool, precondition and state checks in one list, then pairs each
 * text with the action's id. A failed check does not stop the later ones, except that an unknown
 * tool has no schema to compare parameters with.
 */
#include "state/action_validator.h"

#include "core/quoted_input.h"
#include "ir/precondition.h"

namespace kel::state {
namespace {

void check_tool(const ir::Action& action, const ir::ToolRegistry& tools,
                std::vector<std::string>& problems) {
  // Dereferenced without a test, so callers must first see that the action names a tool.
  const std::string& tool = *action.tool;
  auto schema = tools.find(tool);
  if (schema == tools.end()) {
    problems.push_back("tool '" + core::quoted_input(tool) + "' is not registered");
    return;
  }
  const json::Value& params = schema->second.parameters;
  // A schema that is not an object, or has no "required" array, demands nothing; entries that are
  // not strings are passed over.
  if (!params.is_object()) return;
  auto required = params.find("required");
  if (required == params.end() || !required->is_array()) return;
  for (const json::Value& name : *required) {
    if (!name.is_string()) continue;
    const auto& text = name.get_ref<const std::string&>();
    // Only the key's presence counts here, not its value.
    if (!action.parameters.contains(text))
      problems.push_back("missing required parameter '" + text + "' for tool '" + tool + "'");
  }
}

}  // namespace

ActionValidation validate_action(const ir::Action& action, const StateStore& state,
                                 const ir::ToolRegistry& tools) {
  std::vector<std::string> problems;
  if (action.tool) check_tool(action, tools, problems);
  for (const ir::Precondition& pre : action.preconditions) {
    if (auto message = ir::evaluate_precondition(pre, state))
      problems.push_back(std::move(*message));
  }
  for (const std::string& key : action.state_dependencies) {
    if (!state.exists(key))
      problems.push_back("state dependency '" + core::quoted_input(key) + "' not found");
  }
  ActionValidation result{action.id, {}};
  for (std::string& message : problems) result.issues.push_back({action.id, std::move(message)});
  return result;
}

}  // namespace kel::state
