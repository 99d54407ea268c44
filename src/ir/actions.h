// Proposal records: ActionProposal, Action, Precondition and their enums.
//
// Plain values, built whole and copied freely; no field is checked against
// another when a record is made (the validator, the precondition evaluation
// and the dispatch report what is wrong). The order of `actions`,
// `preconditions` and `state_dependencies` is significant; the maps are
// unordered as far as callers are concerned.
// Thread safety: none needed (values).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/name_enum.h"
#include "core/json/value.h"
#include "core/time.h"

namespace kel::ir {

// A map from text keys to JSON values (parameters, effects, metadata, context).
using Map = std::map<std::string, json::Value>;

#define KEL_ACTION_TYPES(ROW)     \
  ROW(tool_call, "tool_call")     \
  ROW(state_write, "state_write") \
  ROW(state_read, "state_read")   \
  ROW(assertion, "assertion")
enum class ActionType { KEL_ACTION_TYPES(KEL_ENUMERATOR) };

#define KEL_FAILURE_BEHAVIORS(ROW) \
  ROW(abort, "abort")              \
  ROW(retry, "retry")              \
  ROW(skip, "skip")
enum class FailureBehavior { KEL_FAILURE_BEHAVIORS(KEL_ENUMERATOR) };

// The JSON names: "tool_call", "state_write", "state_read", "assertion".
std::string_view action_type_name(ActionType type);

struct Precondition {
  std::string key;
  std::string op = "eq";  // the "operator" field; free text, checked when evaluated
  json::Value value = nullptr;
  std::string description;
};

struct Action {
  std::string id;
  ActionType type = ActionType::tool_call;
  std::optional<std::string> tool;
  Map parameters;
  std::vector<Precondition> preconditions;
  Map expected_effects;
  std::vector<std::string> state_dependencies;
  bool idempotent = false;
  std::uint32_t max_retries = 3;
  FailureBehavior failure_behavior = FailureBehavior::abort;
  std::optional<std::uint64_t> timeout_ms;
  Map metadata;

  // The "key" parameter of a "state_write" action when it is a JSON string;
  // null otherwise. Points into `parameters`.
  const std::string* state_write_key() const;
};

struct ActionProposal {
  std::string id;
  std::string source = "unknown";
  std::vector<Action> actions;
  core::Timestamp timestamp = core::now_utc();
  Map context;
};

std::string default_proposal_source();
std::string default_precondition_operator();

}  // namespace kel::ir
