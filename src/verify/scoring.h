// Scoring and ranking of candidate proposals without running them.
//
// A candidate is verified (limit 100 actions), measured against fixed
// budgets, priced in estimated tokens and scored as a blend of validity,
// cost efficiency and historical confidence; any verification error makes
// its score 0, though every other figure is still filled in. Ranking sorts
// best first with a stable sort: higher score, then fewer actions, then input
// order; scores that do not compare (NaN) count as equal. None of these
// fails.
// Thread safety: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ir/actions.h"
#include "verify/verifier.h"

namespace kel::verify {

struct ScoringConfig {
  double cost_weight = 0.2;
  std::uint64_t action_budget = 20;
  std::uint64_t tool_call_budget = 10;
  double conflict_penalty = 0.15;
  double history_weight = 0.3;
  std::uint64_t token_budget = 4000;
  double token_weight = 0.25;
};

// Tool name to its historical success rate.
using ToolSuccessRates = std::unordered_map<std::string, double>;

struct ScoredProposal {
  std::uint64_t index = 0;
  double score = 0;
  double validity = 0;
  double cost_efficiency = 0;
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::uint64_t action_count = 0;
  std::uint64_t tool_call_count = 0;
  std::uint64_t parallelism_levels = 0;
  bool valid = false;
  std::uint64_t state_keys_written = 0;
  bool has_write_conflicts = false;
  double historical_confidence = 1.0;
  std::uint64_t token_estimate = 0;
  double quality_per_token = 0;
};

ScoredProposal score_proposal(const ScoringConfig& config, std::uint64_t index,
                              const ir::ActionProposal& proposal,
                              const std::optional<ir::Map>& initial_state,
                              const std::optional<ToolNames>& tool_names,
                              const std::optional<ToolSuccessRates>& success_rates);

// Best first; `index` keeps each candidate's input position.
std::vector<ScoredProposal> rank_proposals_by_score(
    const ScoringConfig& config, const std::vector<ir::ActionProposal>& candidates,
    const std::optional<ir::Map>& initial_state, const std::optional<ToolNames>& tool_names);

// The byte length of the proposal's compact JSON text, divided by 4.
std::uint64_t estimate_proposal_tokens(const ir::ActionProposal& proposal);

// The mean success rate of the tool calls that name a tool (0.5 for a tool
// the map lacks); 1.0 without such calls.
double compute_historical_confidence(const ToolSuccessRates& rates,
                                     const ir::ActionProposal& proposal);

// The compact JSON object of one scored candidate, fields in declaration
// order; a float that is not finite is written as null.
std::string write_scored_proposal_json(const ScoredProposal& scored);

}  // namespace kel::verify
