/*
 * Scores action proposals and ranks them. Each candidate is verified by simulation; the issue,
 * conflict and level counts from that, with a token estimate, feed a validity and a cost
 * efficiency, which are blended by weight and scaled by historical confidence. Ranking scores the
 * candidates independently, then sorts them with a stable sort, so equal candidates keep their
 * input order. No state is shared between calls.
 */
#include "verify/scoring.h"

#include <algorithm>

#include "core/json/writer.h"
#include "formats/proposal_json.h"

namespace kel::verify {
namespace {

// NaN fails both comparisons and passes through unchanged.
double clamp01(double v) {
  return v < 0 ? 0 : (v > 1 ? 1 : v);
}

// 1 - min(count / budget, 1); 1 when the budget is 0.
double budget_ratio(std::uint64_t count, std::uint64_t budget) {
  if (budget == 0) return 1;
  // Going over the budget costs no more than using it up: 50 of 200 gives 0.75, while 200 and 300
  // of 200 both give 0.
  return 1 - std::min(static_cast<double>(count) / static_cast<double>(budget), 1.0);
}

// Any error gives 0, while warnings and conflicts alone cannot push the result below 0.1. With 2
// warnings, 1 conflict and a penalty of 0.3 it is 1 - 0.2 - 0.3 = 0.5.
double validity_of(std::uint64_t errors, std::uint64_t warnings, std::uint64_t conflicts,
                   double penalty) {
  if (errors > 0) return 0;
  return std::max(
      0.1, 1 - 0.1 * static_cast<double>(warnings) - penalty * static_cast<double>(conflicts));
}

// Fewer levels for the same actions score higher: 8 actions in 2 levels give 0.75, and 8 in 8
// levels, a pure chain, give 0.
double parallelism_of(std::uint64_t actions, std::uint64_t levels) {
  if (actions < 2 || levels < 1) return 0;
  return 1 - std::min(static_cast<double>(levels) / static_cast<double>(actions), 1.0);
}

// Higher score first, then fewer actions; NaN scores tie.
bool ranks_before(const ScoredProposal& a, const ScoredProposal& b) {
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  return a.action_count < b.action_count;
}

void insertion_sort(std::vector<ScoredProposal>& items) {
  for (std::size_t i = 1; i < items.size(); ++i) {
    ScoredProposal moving = std::move(items[i]);
    std::size_t j = i;
    // Moves past strictly lower-ranked elements only, so ties keep their order.
    for (; j > 0 && ranks_before(moving, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
    items[j] = std::move(moving);
  }
}

// Stable: an element of the right run goes first only when it ranks
// strictly before the left run's element.
void merge_sort(std::vector<ScoredProposal>& items, std::vector<ScoredProposal>& scratch,
                std::size_t begin, std::size_t end) {
  if (end - begin < 2) return;
  const std::size_t mid = begin + (end - begin) / 2;
  merge_sort(items, scratch, begin, mid);
  merge_sort(items, scratch, mid, end);
  std::size_t left = begin, right = mid, out = begin;
  while (left < mid && right < end) {
    scratch[out++] = ranks_before(items[right], items[left]) ? std::move(items[right++])
                                                             : std::move(items[left++]);
  }
  while (left < mid) scratch[out++] = std::move(items[left++]);
  while (right < end) scratch[out++] = std::move(items[right++]);
  // The merged range goes back into items, where the calling level expects its sorted halves. One
  // scratch vector serves all levels, as each touches only its own range.
  std::move(scratch.begin() + begin, scratch.begin() + end, items.begin() + begin);
}

constexpr std::size_t kInsertionSortLimit = 20;

// NaN scores keep ranks_before from being the strict weak ordering that the standard sorts
// require; the loops of both sorts here stay in bounds whatever it answers.
void rank_sort(std::vector<ScoredProposal>& items) {
  if (items.size() <= kInsertionSortLimit) return insertion_sort(items);
  std::vector<ScoredProposal> scratch(items.size());
  merge_sort(items, scratch, 0, items.size());
}

}  // namespace

// Counts one token per four bytes of the proposal's JSON, rounded down: 1,003 bytes give 250.
std::uint64_t estimate_proposal_tokens(const ir::ActionProposal& proposal) {
  return formats::write_action_proposal_json(proposal).size() / 4;
}

// Averages over calls, not distinct tools, so a tool called twice weighs twice. A tool without a
// recorded rate counts as 0.5: one call at 0.9 and one unknown give 0.7.
double compute_historical_confidence(const ToolSuccessRates& rates,
                                     const ir::ActionProposal& proposal) {
  double sum = 0;
  std::uint64_t calls = 0;
  for (const ir::Action& action : proposal.actions) {
    if (action.type != ir::ActionType::tool_call || !action.tool) continue;
    const auto it = rates.find(*action.tool);
    sum += it == rates.end() ? 0.5 : it->second;
    ++calls;
  }
  // Without named tool calls there is nothing to doubt, and 1.0 leaves the score unscaled.
  return calls == 0 ? 1.0 : sum / static_cast<double>(calls);
}

ScoredProposal score_proposal(const ScoringConfig& config, std::uint64_t index,
                              const ir::ActionProposal& proposal,
                              const std::optional<ir::Map>& initial_state,
                              const std::optional<ToolNames>& tool_names,
                              const std::optional<ToolSuccessRates>& success_rates) {
  const VerificationResult verified =
      verify_with_simulation(proposal, initial_state, tool_names, 100);
  ScoredProposal s;
  s.index = index;
  // Whatever is not an error counts as a warning.
  for (const VerificationIssue& issue : verified.issues)
    ++(issue.severity == Severity::error ? s.error_count : s.warning_count);
  s.action_count = proposal.actions.size();
  s.tool_call_count =
      std::count_if(proposal.actions.begin(), proposal.actions.end(),
                    [](const ir::Action& a) { return a.type == ir::ActionType::tool_call; });
  s.parallelism_levels = verified.execution_levels.size();
  s.valid = verified.valid;
  s.state_keys_written = verified.simulated_state.size();
  s.has_write_conflicts = !verified.conflicts.empty();
  s.token_estimate = estimate_proposal_tokens(proposal);

  s.validity = validity_of(s.error_count, s.warning_count, verified.conflicts.size(),
                           config.conflict_penalty);
  // The four shares add up to 1 for any clamped weight: at 0.5 they are 0.5 for tokens, 0.1 for
  // parallelism and 0.2 each for tool calls and actions.
  const double tw = clamp01(config.token_weight);
  const double efficiency =
      tw * budget_ratio(s.token_estimate, config.token_budget) +
      0.2 * (1 - tw) * parallelism_of(s.action_count, s.parallelism_levels) +
      0.4 * (1 - tw) * budget_ratio(s.tool_call_count, config.tool_call_budget) +
      0.4 * (1 - tw) * budget_ratio(s.action_count, config.action_budget);
  s.cost_efficiency = clamp01(efficiency);
  s.historical_confidence =
      success_rates ? compute_historical_confidence(*success_rates, proposal) : 1.0;
  // Zero validity alone would not suffice: cost efficiency could still lift a proposal with errors
  // above others.
  if (s.error_count == 0) {
    const double cw = clamp01(config.cost_weight);
    const double hw = clamp01(config.history_weight);
    // With validity 0.8, efficiency 0.6 and cost weight 0.5 the blend is 0.7; confidence 0.6 at
    // history weight 0.5 scales it by 0.8 to 0.56. A history weight of 0 makes the factor 1.
    s.score = ((1 - cw) * s.validity + cw * s.cost_efficiency) *
              (hw * s.historical_confidence + (1 - hw));
  }
  // An estimate of 0 tokens would divide by zero, so the plain score stands in.
  s.quality_per_token =
      s.token_estimate > 0 ? s.score / static_cast<double>(s.token_estimate) : s.score;
  return s;
}

std::vector<ScoredProposal> rank_proposals_by_score(
    const ScoringConfig& config, const std::vector<ir::ActionProposal>& candidates,
    const std::optional<ir::Map>& initial_state, const std::optional<ToolNames>& tool_names) {
  std::vector<ScoredProposal> scored;
  scored.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Without success rates the confidence is 1, so the history weight has no effect on this
    // ranking. The index i lets callers find the candidate again after sorting.
    scored.push_back(
        score_proposal(config, i, candidates[i], initial_state, tool_names, std::nullopt));
  }
  rank_sort(scored);
  return scored;
}

// Members appear in the order of these calls.
std::string write_scored_proposal_json(const ScoredProposal& s) {
  json::Writer w;
  w.begin_object();
  w.key("index").u64(s.index);
  w.key("score").f64(s.score);
  w.key("validity").f64(s.validity);
  w.key("cost_efficiency").f64(s.cost_efficiency);
  w.key("error_count").u64(s.error_count);
  w.key("warning_count").u64(s.warning_count);
  w.key("action_count").u64(s.action_count);
  w.key("tool_call_count").u64(s.tool_call_count);
  w.key("parallelism_levels").u64(s.parallelism_levels);
  w.key("valid").boolean(s.valid);
  w.key("state_keys_written").u64(s.state_keys_written);
  w.key("has_write_conflicts").boolean(s.has_write_conflicts);
  w.key("historical_confidence").f64(s.historical_confidence);
  w.key("token_estimate").u64(s.token_estimate);
  w.key("quality_per_token").f64(s.quality_per_token);
  w.end_object();
  return w.take();
}

}  // namespace kel::verify
