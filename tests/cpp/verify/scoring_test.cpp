// Scoring of one candidate and ranking of several.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "formats/proposal_json.h"
#include "proposal_text.h"
#include "verify/scoring.h"
#include "verify/verify_json.h"

namespace kel::verify::testing {
namespace {

// Parses proposal texts, checks the numbers that scoring gives them, and then the order that
// ranking makes of those scores. read and score lead from a text to a ScoredProposal, while reads
// builds clean proposals with a known action count and dependency depth. Expected scores are
// written as formulas, partly over the result's own cost_efficiency, so they hold without a fixed
// token count. The ranking tests use the same builders and compare positions in the input.
ir::ActionProposal read(const std::string& text) {
  return formats::parse_action_proposal_json(text).value();
}

ScoredProposal score(const std::string& text, ScoringConfig config = {},
                     std::optional<ToolSuccessRates> rates = std::nullopt) {
  // The 7 is the candidate's index, which scoring only has to carry through to the result.
  return score_proposal(config, 7, read(text), std::nullopt, std::nullopt, rates);
}

std::string reads(int n, bool chained = false) {
  std::string actions;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    if (i > 0) actions += ",";
    actions +=
        R"({"id":"a)" + k + R"(","type":"state_read","expected_effects":{"k)" + k + R"(":1})";
    // Chaining makes action i depend on the key k(i-1) that the action before it is expected to
    // set, so each needs a level of its own. The first has nothing to wait for.
    if (chained && i > 0)
      actions.append(R"(,"state_dependencies":["k)").append(std::to_string(i - 1)).append(R"("])");
    actions += "}";
  }
  return R"({"id":"p","actions":[)" + actions + "]}";
}

TEST(Scoring, AnErrorZeroesTheScoreOnly) {
  // A tool_call without a tool is the one error here. Counts, token estimate and cost efficiency
  // are still worked out.
  const ScoredProposal s = score(proposal({R"({"id":"n","type":"tool_call"})"}));
  EXPECT_EQ(s.index, 7u);
  EXPECT_EQ(s.score, 0);
  EXPECT_EQ(s.validity, 0);
  EXPECT_EQ(s.quality_per_token, 0);
  EXPECT_EQ(s.error_count, 1u);
  EXPECT_EQ(s.tool_call_count, 1u);
  EXPECT_GT(s.cost_efficiency, 0);
  EXPECT_GT(s.token_estimate, 0u);
  EXPECT_FALSE(s.valid);
}

TEST(Scoring, ValidityAndWeights) {
  std::string nine, twenty;
  for (int i = 0; i < 20; ++i) {
    // Each pair of equal calls is one warning.
    const std::string n = std::to_string(i);
    // The number in the parameters differs from pair to pair, so only the two calls within a pair
    // are equal.
    const std::string pair = call("c" + n + "a", "t", R"({"n":)" + n + "}") + "," +
                             call("c" + n + "b", "t", R"({"n":)" + n + "}");
    if (i < 9) nine += (i ? "," : "") + pair;
    twenty += (i ? "," : "") + pair;
  }
  EXPECT_DOUBLE_EQ(score(R"({"actions":[)" + nine + "]}").validity, 0.1);
  // Twenty warnings give the same 0.1 as nine, so warnings alone never push validity to 0 as an
  // error does.
  EXPECT_DOUBLE_EQ(score(R"({"actions":[)" + twenty + "]}").validity, 0.1);
  EXPECT_DOUBLE_EQ(score(proposal({write("a", "k", "1"), write("b", "k", "2")})).validity, 0.75);

  const std::string clean = reads(3);
  const ScoredProposal base = score(clean);
  EXPECT_DOUBLE_EQ(base.score, 0.8 + 0.2 * base.cost_efficiency);
  // Weights outside 0 to 1 are clamped: -3 acts like 0 and leaves the validity of 1.0, and 7 acts
  // like 1 and leaves cost efficiency alone.
  const struct {
    double cost_weight;
    double expected;
  } weights[] = {{0, 1.0}, {-3, 1.0}, {1, base.cost_efficiency}, {7, base.cost_efficiency}};
  for (const auto& w : weights) {
    ScoringConfig config;
    config.cost_weight = w.cost_weight;
    EXPECT_DOUBLE_EQ(score(clean, config).score, w.expected) << w.cost_weight;
  }
}

TEST(Scoring, CostEfficiencyParts) {
  // token weight 0 leaves 0.2 parallelism + 0.4 tool-call ratio + 0.4 action ratio.
  ScoringConfig config;
  config.token_weight = 0;
  // Four independent reads share one level: 0.2 * 0.75 + 0.4 + 0.4 * 0.8 = 0.87. Chained they need
  // four levels, lose the parallelism part and get 0.72. With 25 actions the budget of 20 is
  // exceeded, and the action part stops at 0 instead of going negative.
  const struct {
    std::string proposal;
    double efficiency;
  } cases[] = {
      {reads(1), 0.2 * 0 + 0.4 * 1 + 0.4 * (1 - 1.0 / 20)},
      {reads(4), 0.2 * (1 - 1.0 / 4) + 0.4 + 0.4 * (1 - 4.0 / 20)},
      {reads(4, true), 0.2 * 0 + 0.4 + 0.4 * (1 - 4.0 / 20)},
      {reads(25), 0.2 * (1 - 1.0 / 25) + 0.4 + 0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(score(c.proposal, config).cost_efficiency, c.efficiency, 1e-12);

  ScoringConfig zero_budgets;
  // A zero budget must not end in a division by zero; even 25 actions then get the full 1.0.
  zero_budgets.action_budget = zero_budgets.tool_call_budget = zero_budgets.token_budget = 0;
  zero_budgets.token_weight = 1;
  EXPECT_DOUBLE_EQ(score(reads(25), zero_budgets).cost_efficiency, 1.0);
}

TEST(Scoring, TokenEstimateIsAQuarterOfTheCompactText) {
  const ir::ActionProposal p = read(reads(2));
  // The integer division rounds down, so up to three bytes are left out of the estimate.
  EXPECT_EQ(estimate_proposal_tokens(p), formats::write_action_proposal_json(p).size() / 4);
}

TEST(Scoring, HistoricalConfidence) {
  const ir::ActionProposal calls =
      read(proposal({call("a", "good"), call("b", "unknown", R"({"x":1})")}));
  // A tool without a recorded rate counts as 0.5, which gives 0.7 here. The proposal below has no
  // tool calls and so keeps full confidence.
  EXPECT_DOUBLE_EQ(compute_historical_confidence({{"good", 0.9}}, calls), (0.9 + 0.5) / 2);
  EXPECT_DOUBLE_EQ(compute_historical_confidence({{"good", 0.9}}, read(reads(2))), 1.0);
  const ScoredProposal s =
      score(proposal({call("a", "good")}), {}, ToolSuccessRates{{"good", 0.5}});
  EXPECT_DOUBLE_EQ(s.historical_confidence, 0.5);
  // Confidence moves only 0.3 of the score: a rate of 0.5 multiplies it by 0.85.
  EXPECT_DOUBLE_EQ(s.score, (0.8 + 0.2 * s.cost_efficiency) * (0.3 * 0.5 + 0.7));
}

std::vector<std::uint64_t> ranked_indices(const std::vector<std::string>& texts,
                                          ScoringConfig config = {}) {
  std::vector<ir::ActionProposal> candidates;
  for (const std::string& t : texts) candidates.push_back(read(t));
  std::vector<std::uint64_t> order;
  for (const ScoredProposal& s :
       rank_proposals_by_score(config, candidates, std::nullopt, std::nullopt)) {
    order.push_back(s.index);
  }
  return order;
}

TEST(Ranking, BestFirstThenFewerActionsThenInputOrder) {
  const std::string invalid = proposal({R"({"id":"n","type":"tool_call"})"});
  // The two equal proposals of three reads keep their input order. They beat the single read
  // despite having more actions, because they run in parallel, and the invalid one comes last with
  // 0.
  EXPECT_EQ(ranked_indices({invalid, reads(1), reads(3), reads(3)}),
            (std::vector<std::uint64_t>{2, 3, 1, 0}));
  EXPECT_TRUE(ranked_indices({}).empty());

  // Equal scores (a NaN weight makes every valid score NaN, invalid ones 0):
  // fewer actions first, then input order, by insertion and by merging alike.
  ScoringConfig nan_weight;
  nan_weight.cost_weight = std::numeric_limits<double>::quiet_NaN();
  for (int n : {6, 45}) {
    std::vector<std::string> texts;
    std::vector<std::uint64_t> expected;
    for (int i = 0; i < n; ++i) texts.push_back(i % 3 == 0 ? invalid : reads(1 + i % 2));
    // Builds the expected order by action count, then by index. For n = 6, indices 1 and 5 have
    // two actions and the rest one, which gives 0, 2, 3, 4, 1, 5.
    for (int actions : {1, 2}) {
      for (int i = 0; i < n; ++i) {
        if ((i % 3 == 0 ? 1 : 1 + i % 2) == actions) expected.push_back(i);
      }
    }
    EXPECT_EQ(ranked_indices(texts, nan_weight), expected) << n;
  }
}

TEST(Ranking, JsonEntryPoint) {
  const std::string one = reads(1);
  auto out = rank_proposals_json("[" + one + "]", std::nullopt, std::nullopt);
  ASSERT_TRUE(out.ok());
  const ScoredProposal s = score(one);
  EXPECT_TRUE(out->starts_with(R"([{"index":0,"score":)")) << *out;
  // The last number is taken from the output itself, so this pins the names, order and values of
  // the fields before it.
  EXPECT_TRUE(out->ends_with(
      R"(,"error_count":0,"warning_count":0,"action_count":1,"tool_call_count":0,)"
      R"("parallelism_levels":1,"valid":true,"state_keys_written":1,"has_write_conflicts":false,)"
      R"("historical_confidence":1.0,"token_estimate":)" +
      std::to_string(s.token_estimate) + R"(,"quality_per_token":)" +
      out->substr(out->rfind(':') + 1)))
      << *out;
  ScoredProposal nan;
  nan.score = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN, so such a score is written as null.
  EXPECT_NE(write_scored_proposal_json(nan).find(R"("score":null)"), std::string::npos);
  EXPECT_EQ(rank_proposals_json("{}", std::nullopt, std::nullopt).error(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace kel::verify::testing
