/*
 * Checks the numeric side of routing: how a model's score is built, and how a random draw then
 * picks among the scored candidates. A score is a weighted sum of quality, latency and cost plus
 * bonuses, first from catalogue figures and then, as calls accumulate, from the model's own
 * profile. Selection draws Beta-like samples from two gamma variates, so the gamma sampler is
 * tested by itself as well. The draws are compared with a Python program given the same seeds, and
 * their mean and variance with theory.
 */
#include "inference/routing/candidate_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "core/json/reader.h"
#include "routing_fixtures.h"
#include "temp_dir.h"

namespace kel::inference {
namespace {

using formats::InferenceTaskKind;
using formats::RoutingStrategy;
using formats::RoutingWorkload;
using testing::make_model;
using testing::ModelSpec;

// One router with the default configuration serves all these tests, since none of them records a
// breaker failure.
const AdaptiveRouter& router() {
  static const AdaptiveRouter r = adaptive_router_new(detect_hardware_profile());
  return r;
}

// Scores one model described by a spec; the defaults are interactive work, no history and the code
// task.
double score(const ModelSpec& spec, RoutingWorkload workload = RoutingWorkload::interactive,
             const OutcomeTracker& tracker = {}, InferenceTaskKind task = InferenceTaskKind::code) {
  return score_candidate(router(), make_model(spec), task, tracker, workload);
}

// A size on a boundary belongs to the higher band: 999 gives 0.4 and 1000 gives 0.5. A size of 0
// is treated as unknown and gets 0.5, not the 0.4 of the smallest models.
TEST(SizeQualityPrior, Table) {
  struct Case {
    std::optional<std::uint64_t> size;
    double prior;
  } cases[] = {{std::nullopt, 0.5}, {0, 0.5},    {1, 0.4},    {999, 0.4},  {1000, 0.5},
               {1999, 0.5},         {2000, 0.6}, {5999, 0.7}, {6000, 0.75}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(size_quality_prior(make_model({.id = "m", .size_mb = c.size})), c.prior);
  }
}

// Interactive weights are 0.45 for quality, 0.4 for latency and 0.15 for cost. A remote model
// without figures gets 0.45·0.5 + 0.4·0.3 + 0.15 = 0.495. A local one starts from a latency value
// of 0.5 and gains 0.15, which makes 0.725. For "q", 2000 of 10000 ms leaves 0.8 and a price of 15
// out of 100 leaves 0.85. A tagged mlx model at 400 tokens per second scores like an untagged
// local one at 200.
TEST(ScoreCandidate, CatalogueFiguresOnly) {
  const formats::ModelSource remote = formats::RemoteApiSource{};
  const formats::ModelSource local = formats::LocalSource{};
  const formats::ModelSource mlx = formats::MlxSource{};
  struct Case {
    ModelSpec spec;
    RoutingWorkload workload;
    double expected;
  } cases[] = {
      {{.id = "r"}, RoutingWorkload::interactive, 0.495},
      {{.id = "o", .source = formats::OllamaSource{}}, RoutingWorkload::interactive, 0.495},
      {{.id = "l", .source = local}, RoutingWorkload::interactive, 0.725},
      {{.id = "x", .source = mlx}, RoutingWorkload::interactive, 0.725},
      // background: 0.65·0.5 + 0.05·0.5 + 0.3·1 and the bonuses 0.15 + 0.15 + 0.2
      {{.id = "v", .source = formats::VllmMlxSource{}},
       RoutingWorkload::background,
       0.65 * 0.5 + 0.05 * 0.5 + 0.3 + 0.5},
      {{.id = "b", .source = local}, RoutingWorkload::batch, 0.6 * 0.5 + 0.15 * 0.5 + 0.25 + 0.23},
      // price and latency at or beyond their limits score 0
      {{.id = "p", .latency_p50_ms = 10000, .output_per_mtok = 100},
       RoutingWorkload::interactive,
       0.45 * 0.5},
      {{.id = "q", .latency_p50_ms = 2000, .output_per_mtok = 15},
       RoutingWorkload::interactive,
       0.45 * 0.5 + 0.4 * 0.8 + 0.15 * 0.85},
      // tokens per second: 200 → 0.9, 20 → 0, 0 → 0; a moe tag slows non-mlx models tenfold
      {{.id = "t", .source = local, .tokens_per_second = 200.0},
       RoutingWorkload::interactive,
       0.225 + 0.4 * 0.9 + 0.15 + 0.15},
      {{.id = "t", .source = local, .tokens_per_second = 20.0},
       RoutingWorkload::interactive,
       0.225 + 0.15 + 0.15},
      {{.id = "t", .source = local, .tokens_per_second = 0.0},
       RoutingWorkload::interactive,
       0.225 + 0.15 + 0.15},
      {{.id = "t", .source = local, .tokens_per_second = 2000.0, .tags = {"moe"}},
       RoutingWorkload::interactive,
       0.225 + 0.4 * 0.9 + 0.15 + 0.15},
      {{.id = "t", .source = mlx, .tokens_per_second = 400.0, .tags = {"moe"}},
       RoutingWorkload::interactive,
       0.225 + 0.4 * 0.9 + 0.15 + 0.15},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(score(c.spec, c.workload), c.expected, 1e-12) << c.spec.id;
  }
}

// The profile's share grows with its calls: none at zero calls, half at one, all at two. A seeded
// profile without calls is the exception, as its quality replaces the catalogue prior.
TEST(ScoreCandidate, ProfilesSharpenTheEstimate) {
  OutcomeTracker tracker;
  // Latency is given as a total over all calls, so 4000 over two calls means 2000 each.
  auto add_profile = [&](const std::string& id, std::uint64_t calls, std::uint64_t latency,
                         double quality) {
    ModelProfile p;
    p.model_id = id;
    p.total_calls = calls;
    p.total_latency_ms = latency;
    p.ema_quality = quality;
    tracker.profiles[id] = p;
  };
  add_profile("two", 2, 4000, 0.9);  // the profile alone: q 0.9, latency 2000 ms → 0.8
  add_profile("one", 1, 2000, 0.9);  // half prior, half profile
  add_profile("seeded", 0, 0, 0.8);  // a prior with no calls: its quality stands
  // Task figures come before the overall ones for that task: quality 0.7 instead of 0.8, and 5000
  // ms, which scores 0.5.
  tracker.profiles["seeded"].task_stats["code"] = TaskStats{0, 0, 0, 5000.0, 0.7};
  const double cost = 0.15;
  EXPECT_NEAR(score({.id = "two"}, RoutingWorkload::interactive, tracker),
              0.45 * 0.9 + 0.4 * 0.8 + cost, 1e-12);
  // Quality blends to 0.7 and latency to 0.55, so the score is 0.315 + 0.22 + 0.15 = 0.685.
  EXPECT_NEAR(score({.id = "one"}, RoutingWorkload::interactive, tracker),
              0.45 * (0.5 * 0.5 + 0.5 * 0.9) + 0.4 * (0.5 * 0.3 + 0.5 * 0.8) + cost, 1e-12);
  EXPECT_NEAR(score({.id = "seeded"}, RoutingWorkload::interactive, tracker),
              0.45 * 0.7 + 0.4 * 0.5 + cost, 1e-12);
  // There are no figures for this task, so the overall 0.8 applies and latency falls back to the
  // remote 0.3.
  EXPECT_NEAR(
      score({.id = "seeded"}, RoutingWorkload::interactive, tracker, InferenceTaskKind::generate),
      0.45 * 0.8 + 0.4 * 0.3 + cost, 1e-12);
}

// The bonus rises from 0 at equal size to its cap of 0.1 at four times the prompt. 2500 against
// 1000 lies halfway between, hence 0.05. An unknown context or prompt is neutral, and a context
// too small by even one token costs 0.15.
TEST(ContextFitBonus, Table) {
  struct Case {
    std::uint64_t context, prompt;
    double bonus;
  } cases[] = {{8192, 0, 0},      {0, 1000, 0},       {1000, 1000, 0},   {2500, 1000, 0.05},
               {4000, 1000, 0.1}, {40000, 1000, 0.1}, {999, 1000, -0.15}};
  for (const Case& c : cases) {
    EXPECT_NEAR(context_fit_bonus(c.context, c.prompt), c.bonus, 1e-12)
        << c.context << "/" << c.prompt;
  }
  const formats::ModelSchema a = make_model({.id = "a", .context_length = 2500});
  const formats::ModelSchema b = make_model({.id = "b"});
  auto scored = score_candidates(router(), {&a, &b}, InferenceTaskKind::generate, {},
                                 RoutingWorkload::interactive, 1000);
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_EQ(scored[0].model_id, "a");
  // The remote base of 0.495 plus the 0.05 for context; the second model has no known context and
  // stays at the base.
  EXPECT_NEAR(scored[0].score, 0.545, 1e-12);
  EXPECT_NEAR(scored[1].score, 0.495, 1e-12);
}

TEST(ThompsonSelect, EdgeCases) {
  OutcomeTracker tracker;
  SplitMix64 source(7);
  // The wrapper refers to the source, so the calls below continue one sequence even if the
  // callable is copied.
  RandomSource64 random = std::ref(source);
  // An empty list gives an empty id and not a failure, so callers have to check for it.
  EXPECT_EQ(thompson_select(router(), {}, tracker, random).model_id, "");
  EXPECT_EQ(thompson_select(router(), {{"only", 0.3}}, tracker, random).model_id, "only");

  // Every draw 0: every sample is the 0.5 of x + y = 0, so the first candidate stays.
  RandomSource64 zeros = [] { return std::uint64_t{0}; };
  EXPECT_EQ(thompson_select(router(), {{"a", 0.9}, {"b", 0.9}}, tracker, zeros).model_id, "a");

  // The reported strategy follows the winner's call count alone: none is schema_based, one is
  // exploration, two or more is profile_based.
  for (auto [calls, strategy] :
       {std::pair{0u, RoutingStrategy::schema_based}, std::pair{1u, RoutingStrategy::exploration},
        std::pair{2u, RoutingStrategy::profile_based},
        std::pair{9u, RoutingStrategy::profile_based}}) {
    tracker.profiles["m"].model_id = "m";
    tracker.profiles["m"].total_calls = calls;
    EXPECT_EQ(thompson_select(router(), {{"m", 0.5}}, tracker, random).strategy, strategy);
  }
}

// ---- Against the independent reimplementation ----------------------------------------------

std::optional<json::Value> run_oracle(const json::Value& request) {
  ::kel::testing::TempDir dir;
  const std::string input = dir.file("request.json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program opens it.
  std::ofstream(input) << request.dump();
  // The quotes keep the script and request paths whole if they contain spaces.
  const std::string cmd =
      std::string(KEL_PYTHON) + " '" + KEL_SAMPLING_ORACLE + "' '" + input + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buf[65536];
  // Output is read to its end before pclose; otherwise a program with more to print than the pipe
  // holds could not finish.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  // Output from a failed run is discarded even if some of it could be parsed.
  if (::pclose(pipe) != 0) return std::nullopt;
  auto parsed = json::parse_value(output);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// All cases go into one request, so Python starts once. The answers carry no labels and are
// matched by position, which means the loops that check them must run in the same order as the
// loops that build them.
TEST(Sampling, MatchesTheReimplementation) {
  json::Value request = {{"gamma", json::Value::array()}, {"thompson", json::Value::array()}};
  const double shapes[] = {0.01, 0.3, 1.0, 2.5, 40.0, 1000.0};
  for (std::uint64_t seed : {1ull, 42ull, 0xDEADBEEFull}) {
    for (double shape : shapes) {
      request["gamma"].push_back({{"seed", seed}, {"shape", shape}, {"count", 200}});
    }
  }
  struct Candidate {
    const char* id;
    double score;
    std::optional<std::array<std::uint64_t, 3>> profile;  // calls, successes, failures
  };
  // The lists include scores outside 0 to 1, a profile with failures but no calls, and two equal
  // scores, where the two implementations could most easily differ.
  const std::vector<std::vector<Candidate>> lists = {
      {{"a", 0.9, std::nullopt},
       {"b", 0.7, std::array<std::uint64_t, 3>{1, 1, 0}},
       {"c", 0.4, std::array<std::uint64_t, 3>{12, 3, 9}}},
      {{"a", 1.3, std::array<std::uint64_t, 3>{0, 0, 4}},
       {"b", -0.2, std::nullopt},
       {"c", 0.5, std::array<std::uint64_t, 3>{40, 38, 2}},
       {"d", 0.5, std::nullopt}},
  };
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    for (const auto& list : lists) {
      json::Value candidates = json::Value::array();
      for (const Candidate& c : list) {
        // A candidate without history is sent as null, which is different from a profile full of
        // zeros.
        json::Value profile = c.profile ? json::Value(*c.profile) : json::Value(nullptr);
        candidates.push_back({{"score", c.score}, {"profile", profile}});
      }
      // Strength and minimum calls have to agree with the configuration that router() uses, or the
      // two sides would sample different distributions.
      request["thompson"].push_back(
          {{"seed", seed}, {"strength", 2.0}, {"min_calls", 2}, {"candidates", candidates}});
    }
  }
  auto expected = run_oracle(request);
  // Stops the test here, because the loops below dereference the result.
  ASSERT_TRUE(expected) << "the Python reimplementation did not run";

  for (std::size_t i = 0; i < request["gamma"].size(); ++i) {
    const json::Value& c = request["gamma"][i];
    SplitMix64 source(c["seed"].get<std::uint64_t>());
    RandomSource64 random = std::ref(source);
    const double shape = c["shape"].get<double>();
    // The draws share one source, so a sample that consumed too many or too few raw numbers would
    // also upset those after it.
    for (const json::Value& want : (*expected)["gamma"][i]) {
      const double got = sample_gamma(random, shape);
      // The tolerance is absolute up to 1 and relative above it; a draw near 1000 may differ by
      // about 1e-9.
      ASSERT_NEAR(got, want.get<double>(), 1e-12 * std::max(1.0, std::abs(got))) << shape;
    }
  }
  // Position among the 80 answers: 40 seeds times two lists.
  std::size_t t = 0;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    for (const auto& list : lists) {
      OutcomeTracker tracker;
      std::vector<ScoredCandidate> sorted;
      for (const Candidate& c : list) {
        // Despite the variable's name, the candidates keep the list's order, which in the second
        // list is not by score. The index in the answer refers to that order.
        sorted.push_back({c.id, c.score});
        if (!c.profile) continue;
        ModelProfile& p = tracker.profiles[c.id];
        p.model_id = c.id;
        p.total_calls = (*c.profile)[0];
        p.success_count = (*c.profile)[1];
        p.fail_count = (*c.profile)[2];
      }
      SplitMix64 source(seed);
      const ThompsonChoice choice = thompson_select(router(), sorted, tracker, std::ref(source));
      // Each answer is a pair: the index of the winner and the name of its strategy.
      const json::Value& want = (*expected)["thompson"][t++];
      EXPECT_EQ(choice.model_id, list[want[0].get<std::size_t>()].id) << seed;
      // The strategy is written as a JSON string, so the expected name needs its quotes added.
      EXPECT_EQ(json::write_compact(choice.strategy), "\"" + want[1].get<std::string>() + "\"");
    }
  }
}

// Tests the distribution without relying on the Python program. The seed is fixed, so the result
// is the same on every run and the margins cannot fail by chance from time to time.
TEST(SampleGamma, MomentsOverManyDraws) {
  constexpr int kDraws = 100000;
  for (double shape : {0.3, 1.0, 2.5, 40.0}) {
    SplitMix64 source(20240601);
    RandomSource64 random = std::ref(source);
    double sum = 0;
    double sum_sq = 0;
    for (int i = 0; i < kDraws; ++i) {
      const double x = sample_gamma(random, shape);
      ASSERT_GE(x, 0.0);
      sum += x;
      sum_sq += x * x;
    }
    const double mean = sum / kDraws;
    const double variance = sum_sq / kDraws - mean * mean;
    // Gamma(k, 1) has mean and variance k; five standard errors either side.
    const double mean_error = std::sqrt(shape / kDraws);
    // The variance of a sample variance is about (fourth central moment − variance²) / n. For
    // Gamma(k, 1) that is (3k² + 6k − k²) / n. With k = 2.5 the error is about 0.0166, so the
    // margin is about 0.083.
    const double variance_error = std::sqrt((2 * shape * shape + 6 * shape) / kDraws);
    EXPECT_NEAR(mean, shape, 5 * mean_error) << shape;
    EXPECT_NEAR(variance, shape, 5 * variance_error) << shape;
  }
}

// Fixes the raw generator itself, so that a sampling mismatch can be told apart from a changed
// number source.
TEST(SplitMix64, KnownSequence) {
  SplitMix64 source(0);
  EXPECT_EQ(source(), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(source(), 0x6E789E6AA1B965F4ull);
}

}  // namespace
}  // namespace kel::inference
