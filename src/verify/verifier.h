// verify_with_simulation: checks a proposal without running any of it.
//
// The actions are walked in dependency-level order over a private copy of
// the state; each action's preconditions, state dependencies and tool are
// checked against what the actions before it would have written, then its
// own writes are applied. Findings are issues ("error" or "warning"); a
// proposal is valid when it has no error. Keys written by two actions of
// which neither declares a dependency on the key are write conflicts; they
// are the only part that is quadratic, in the number of writers of one key.
//
// The function is pure: it never runs a tool, never touches live state,
// cannot fail and does not modify its inputs.
// Thread safety: pure; callers pass copies (a state snapshot, a name set).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ir/actions.h"
#include "ir/state_view.h"

namespace kel::verify {

using ToolNames = std::unordered_set<std::string>;

// An error makes the proposal invalid; a warning does not.
enum class Severity : std::uint8_t { error, warning };

// "error" or "warning", as verification results write it.
std::string_view severity_name(Severity severity);

struct VerificationIssue {
  std::string action_id;  // the action's id, or "proposal" for repeated calls
  Severity severity;
  std::string message;
};

struct WriteConflict {
  std::string first_writer;  // earlier in the proposal
  std::string second_writer;
  std::string key;
};

struct VerificationResult {
  bool valid = true;
  std::vector<VerificationIssue> issues;
  ir::Map simulated_state;
  std::vector<std::vector<std::string>> execution_levels;  // action ids
  std::vector<WriteConflict> conflicts;
};

// The verifier's state: a map that the simulated writes change, seen by
// preconditions through StateView. It keeps no pending writes.
class SimulatedState final : public ir::StateView {
 public:
  explicit SimulatedState(ir::Map values) : values_(std::move(values)) {}

  std::optional<json::Value> get(std::string_view key) const override;
  bool exists(std::string_view key) const override;
  bool is_pending_write(std::string_view) const override { return false; }

  void set(const std::string& key, json::Value value) { values_[key] = std::move(value); }
  ir::Map take() && { return std::move(values_); }

 private:
  ir::Map values_;
};

// `initial_state` none: start empty. `tool_names` none: no registration
// test; given but empty: no tool is registered. More than `max_actions`
// actions give a warning.
VerificationResult verify_with_simulation(const ir::ActionProposal& proposal,
                                          const std::optional<ir::Map>& initial_state,
                                          const std::optional<ToolNames>& tool_names,
                                          std::uint64_t max_actions);

}  // namespace kel::verify
