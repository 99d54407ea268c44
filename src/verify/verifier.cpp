/*
 * Walks a proposal level by level over a simulated state and records what would go wrong as
 * issues. verify_with_simulation runs the passes in a fixed order, which is also the order of the
 * issues: action count, repeated calls, checks of each action, write conflicts. The passes append
 * to one shared VerificationResult, and validity is derived from the severities at the end, so a
 * pass only has to record its issue.
 */
#include "verify/verifier.h"

#include <map>
#include <unordered_map>

#include "core/json/writer.h"
#include "ir/dag.h"
#include "ir/precondition.h"
#include "verify/written_keys.h"

namespace kel::verify {
namespace {

void add_issue(VerificationResult& result, std::string action_id, Severity severity,
               std::string message) {
  result.issues.push_back({std::move(action_id), severity, std::move(message)});
}

void check_action_count(const ir::ActionProposal& proposal, std::uint64_t max_actions,
                        VerificationResult& result) {
  // Exactly max_actions is still accepted. Beyond this test the size is at least 1, so front()
  // below is valid.
  if (proposal.actions.size() <= max_actions) return;
  add_issue(result, proposal.actions.front().id, Severity::warning,
            "excessive actions: " + std::to_string(proposal.actions.size()) + " (limit " +
                std::to_string(max_actions) + ")");
}

// The tool name, a colon and the parameters as compact JSON with sorted keys:
// equal exactly when the tools and the parameter maps are equal.
std::string call_identity_key(const std::string& tool, const ir::Map& parameters) {
  json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : parameters) w.key(key).value(value);
  w.end_object();
  return tool + ":" + w.text();
}

// Repeated identical tool calls, reported in the order of their first call.
void check_repeated_calls(const ir::ActionProposal& proposal, VerificationResult& result) {
  struct Tally {
    const std::string* tool;
    std::uint64_t count;
  };
  // The vector keeps the order of first calls, which the hash map cannot; index maps a call's
  // identity to its position here.
  std::vector<Tally> tallies;
  std::unordered_map<std::string, std::size_t> index;
  for (const ir::Action& action : proposal.actions) {
    if (action.type != ir::ActionType::tool_call || !action.tool) continue;
    // tallies.size() is read before the push_back below, so a fresh key gets the very position
    // that push_back fills.
    const auto [it, fresh] =
        index.try_emplace(call_identity_key(*action.tool, action.parameters), tallies.size());
    if (fresh) tallies.push_back({&*action.tool, 0});
    ++tallies[it->second].count;
  }
  for (const Tally& t : tallies) {
    const std::string shown = *t.tool + " (" + std::to_string(t.count) + "x)";
    // Two identical calls only warn, while three or more make the proposal invalid. Three calls
    // give one error showing "(3x)" and no warning beside it.
    if (t.count == 2)
      add_issue(result, "proposal", Severity::warning, "duplicate tool call: " + shown);
    if (t.count >= 3)
      add_issue(result, "proposal", Severity::error,
                "repeated identical tool call: " + shown + " \u2014 likely loop");
  }
}

// No check stops the others, so one action can yield several issues. The state must not yet hold
// the action's own writes.
void check_action(const ir::Action& action, const SimulatedState& state,
                  const std::optional<ToolNames>& tool_names, VerificationResult& result) {
  for (const ir::Precondition& pre : action.preconditions) {
    if (auto failure = ir::evaluate_precondition(pre, state)) {
      add_issue(result, action.id, Severity::error, "precondition will fail: " + *failure);
    }
  }
  for (const std::string& key : action.state_dependencies) {
    if (!state.exists(key)) {
      add_issue(result, action.id, Severity::error,
                "state dependency '" + key + "' not available at this point");
    }
  }
  if (action.type != ir::ActionType::tool_call) return;
  // A missing tool is an error even when no tool names were given; the registration test needs
  // both a tool and a name set.
  if (!action.tool) {
    add_issue(result, action.id, Severity::error, "tool_call action has no tool specified");
  } else if (tool_names && !tool_names->contains(*action.tool)) {
    add_issue(result, action.id, Severity::error, "tool '" + *action.tool + "' is not registered");
  }
}

// A state_write's own write first, then the expected effects, which win.
void apply_writes(const ir::Action& action, SimulatedState& state) {
  // With key "a", value 1 and an expected effect of 2 for "a", the state ends with 2.
  if (const std::string* key = action.state_write_key()) {
    const auto value = action.parameters.find("value");
    state.set(*key, value == action.parameters.end() ? json::Value(nullptr) : value->second);
  }
  for (const auto& [key, value] : action.expected_effects) state.set(key, value);
}

void simulate(const ir::ActionProposal& proposal, const std::optional<ToolNames>& tool_names,
              SimulatedState& state, VerificationResult& result) {
  for (const std::vector<std::size_t>& level : ir::compute_execution_levels(proposal.actions)) {
    std::vector<std::string>& ids = result.execution_levels.emplace_back();
    for (std::size_t position : level) {
      const ir::Action& action = proposal.actions[position];
      ids.push_back(action.id);
      // Checking comes before writing, or an action could satisfy its own dependencies. Actions of
      // one level share the state, so a later one sees the writes of those before it.
      check_action(action, state, tool_names, result);
      apply_writes(action, state);
    }
  }
}

// Pairs of writers of one key of which neither depends on the key, keys in
// ascending order, pairs in proposal order.
void find_conflicts(const ir::ActionProposal& proposal, VerificationResult& result) {
  // The pointers here and in dependencies refer into the proposal, which stays unchanged while
  // they are used. An action appears once per key, as written_keys gives each key once.
  std::map<std::string, std::vector<const std::string*>> writers;
  std::unordered_map<std::string, const std::vector<std::string>*>
      dependencies;  // the last action of an id wins
  for (const ir::Action& action : proposal.actions) {
    for (const std::string& key : written_keys(action)) writers[key].push_back(&action.id);
    dependencies[action.id] = &action.state_dependencies;
  }
  // at() finds every writer, because the loop above enters the id of each action it visits.
  auto depends_on = [&](const std::string& id, const std::string& key) {
    for (const std::string& dep : *dependencies.at(id)) {
      if (dep == key) return true;
    }
    return false;
  };
  for (const auto& [key, ids] : writers) {
    if (ids.size() < 2) continue;
    std::vector<bool> undeclared(ids.size());
    // Dependencies are looked up once per writer, leaving the pair loop to test flags. If A, B and
    // C write a key and only B depends on it, the one conflict is A with C.
    for (std::size_t i = 0; i < ids.size(); ++i) undeclared[i] = !depends_on(*ids[i], key);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      for (std::size_t j = i + 1; undeclared[i] && j < ids.size(); ++j) {
        if (undeclared[j]) result.conflicts.push_back({*ids[i], *ids[j], key});
      }
    }
  }
  // The issue is filed under the earlier writer and names the later one in its message. As a
  // warning it leaves the proposal valid.
  for (const WriteConflict& c : result.conflicts) {
    add_issue(result, c.first_writer, Severity::warning,
              "write conflict on '" + c.key + "' with action " + c.second_writer +
                  " (no dependency declared)");
  }
}

}  // namespace

std::string_view severity_name(Severity severity) {
  return severity == Severity::error ? "error" : "warning";
}

std::optional<json::Value> SimulatedState::get(std::string_view key) const {
  const auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool SimulatedState::exists(std::string_view key) const {
  return values_.contains(std::string(key));
}

VerificationResult verify_with_simulation(const ir::ActionProposal& proposal,
                                          const std::optional<ir::Map>& initial_state,
                                          const std::optional<ToolNames>& tool_names,
                                          std::uint64_t max_actions) {
  VerificationResult result;
  SimulatedState state(initial_state.value_or(ir::Map{}));
  check_action_count(proposal, max_actions, result);
  check_repeated_calls(proposal, result);
  simulate(proposal, tool_names, state, result);
  // take() moves the map out of state, so the simulation must be finished by now; find_conflicts
  // reads only the proposal.
  result.simulated_state = std::move(state).take();
  find_conflicts(proposal, result);
  for (const VerificationIssue& issue : result.issues) {
    if (issue.severity == Severity::error) result.valid = false;
  }
  return result;
}

}  // namespace kel::verify
