// The settings of a runtime: capability limits, the per-proposal cost budget
// and the replanning settings. Plain values; the runtime guards its copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace kel::engine {

// Limits applied before anything runs. Texts compare byte for byte.
struct CapabilitySet {
  std::optional<std::uint32_t> max_actions;            // most actions a proposal may hold
  std::unordered_set<std::string> allowed_tools;       // when not empty, the only tools allowed
  std::unordered_set<std::string> denied_tools;        // never allowed; wins over allowed_tools
  std::unordered_set<std::string> allowed_state_keys;  // when not empty, the only keys allowed
};

// Per-proposal budget, checked before each action of a sequential level.
struct CostBudget {
  std::optional<std::uint32_t> max_tool_calls;  // succeeded tool calls
  std::optional<std::uint32_t> max_actions;     // executed actions
  std::optional<double> max_duration_ms;        // sum of action durations
};

struct ReplanConfig {
  std::uint32_t max_replans = 0;  // 0 disables replanning
  std::uint64_t delay_ms = 0;     // wait before each replan
  bool verify_replans = true;     // verify replacements before running them
};

}  // namespace kel::engine
