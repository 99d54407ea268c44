/*
 * Gives proposal records their fixed names and default texts, and finds the key that a state write
 * names.
 */
#include "ir/actions.h"

namespace kel::ir {

std::string_view action_type_name(ActionType type) {
  switch (type) {
    case ActionType::tool_call:
      return "tool_call";
    case ActionType::state_write:
      return "state_write";
    case ActionType::state_read:
      return "state_read";
    case ActionType::assertion:
      return "assertion";
  }
  // Reached only by a value outside the enumerators.
  return "tool_call";
}

const std::string* Action::state_write_key() const {
  if (type != ActionType::state_write) return nullptr;
  auto it = parameters.find("key");
  if (it == parameters.end() || !it->second.is_string()) return nullptr;
  // Borrowed from the map entry, so it must not outlive it.
  return it->second.get_ptr<const std::string*>();
}

std::string default_proposal_source() {
  return "unknown";
}
std::string default_precondition_operator() {
  return "eq";
}

}  // namespace kel::ir
