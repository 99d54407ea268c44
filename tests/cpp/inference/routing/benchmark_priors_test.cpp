/*
 * Checks how benchmark reports on disk become starting estimates for models that have no observed
 * calls. A report is read into priors per model, the priors are applied to the tracker's profiles,
 * and the start-up function does both for each path in its search list. Reading is lenient about
 * odd entries but reports malformed JSON as an error. Profiles with recorded calls must come
 * through unchanged.
 */
#include "inference/routing/benchmark_priors.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "core/trace.h"
#include "sandbox_home.h"

namespace kel::inference {
namespace {

using testing::SandboxHome;
namespace fs = std::filesystem;

// Clears the variable so that a value from the developer's own environment cannot add a file to
// the search list.
struct Home : SandboxHome {
  Home() { unset("KEL_BENCHMARK_PRIORS_PATH"); }
};

// Reduces the captured events to their messages, in the order they were emitted.
std::vector<std::string> messages(const core::TraceCapture& capture) {
  std::vector<std::string> out;
  for (const auto& event : capture.events()) out.push_back(event.message);
  return out;
}

// Mixes category spellings, out-of-range scores, a latency below 1 ms and a case without a score,
// so that each cleaning rule shows in the averages checked below.
const char* kExampleReport = R"({"model_id": "m", "overall_score": 1.4, "avg_latency_ms": 12,
  "cases": [{"category": "coding", "score": 0.5, "latency_ms": 0.2},
            {"category": "code", "score": 1.5, "latency_ms": 3000},
            {"category": "Code", "score": 0.0, "latency_ms": 1},
            {"category": "poetry", "score": 0.0},
            {"category": "analysis", "latency_ms": 40}]})";

TEST(BenchmarkPriors, ExampleReportReadsAndApplies) {
  Home home;
  const fs::path file = home.path() / "priors.json";
  SandboxHome::write(file, kExampleReport);
  auto priors = load_benchmark_priors(file);
  ASSERT_TRUE(priors) << priors.error();
  const BenchmarkPrior& prior = priors->at("m");
  // Loading keeps the overall score as written; it is limited to 1 when the prior is applied.
  EXPECT_DOUBLE_EQ(prior.quality, 1.4);
  EXPECT_EQ(prior.avg_latency_ms, 12.0);
  // "coding" and "code" share one key, and 1.5 counts as 1, so the mean is (0.5 + 1) / 2 = 0.75.
  // "Code" and "poetry" are not recognised; their zeros would have lowered it.
  EXPECT_EQ(prior.task_priors, (std::map<std::string, double>{{"code", 0.75}}));
  // The 0.2 ms counts as 1 ms, so the mean is (1 + 3000) / 2 = 1500.5. The "analysis" case is
  // filed under "reasoning" and, having no score, gives a latency alone.
  EXPECT_EQ(prior.latency_priors,
            (std::map<std::string, double>{{"code", 1500.5}, {"reasoning", 40.0}}));

  OutcomeTracker tracker;
  apply_benchmark_priors(tracker, *priors);
  const ModelProfile& p = tracker.profiles.at("m");
  EXPECT_DOUBLE_EQ(p.ema_quality, 1.0);
  // A prior is not an observation: the call count stays 0, so real outcomes can still take over.
  EXPECT_EQ(p.total_calls, 0u);
  ASSERT_EQ(p.task_stats.size(), 1u);  // a latency prior alone makes no entry
  EXPECT_DOUBLE_EQ(p.task_stats.at("code").avg_latency_ms, 1500.5);
  EXPECT_DOUBLE_EQ(p.task_stats.at("code").ema_quality, 0.75);
}

// A report may be one object or an array of them. An entry whose id or score has the wrong type is
// skipped without failing the file, and "cases" that are not an array do not cost the model its
// overall score.
TEST(BenchmarkPriors, ReportShapes) {
  Home home;
  struct Case {
    const char* text;
    std::vector<std::string> models;
  } cases[] = {
      {R"([{"model_id": "a", "overall_score": 0.5}, {"model_id": "b", "overall_score": 1}])",
       {"a", "b"}},
      {R"([{"model_id": "a", "overall_score": "0.5"}, {"model_id": 7, "overall_score": 1}])", {}},
      {R"({"model_id": "a", "overall_score": 0.5, "cases": {"not": "an array"}})", {"a"}},
      {R"("just a string")", {}},
  };
  for (const Case& c : cases) {
    const fs::path file = home.path() / "p.json";
    SandboxHome::write(file, c.text);
    auto priors = load_benchmark_priors(file);
    ASSERT_TRUE(priors) << c.text;
    std::vector<std::string> models;
    for (const auto& [id, prior] : *priors) models.push_back(id);
    EXPECT_EQ(models, c.models) << c.text;
  }
  // An absent file is an ordinary empty result, unlike the malformed one below, which is an error.
  EXPECT_TRUE(load_benchmark_priors(home.path() / "absent.json")->empty());
  SandboxHome::write(home.path() / "bad.json", "[{");
  EXPECT_FALSE(load_benchmark_priors(home.path() / "bad.json"));
}

// Total calls alone decide whether a profile counts as observed. "seen" has three and keeps its
// 0.5; "failed" has none despite four failures, so it is replaced and its failure count returns to
// 0.
TEST(BenchmarkPriors, ObservedProfilesAreKept) {
  OutcomeTracker tracker;
  tracker.profiles["seen"] = new_model_profile("seen");
  tracker.profiles["seen"].total_calls = 3;
  tracker.profiles["failed"] = new_model_profile("failed");
  tracker.profiles["failed"].fail_count = 4;
  BenchmarkPriors priors;
  priors["seen"].quality = 0.1;
  priors["failed"].quality = 0.9;
  apply_benchmark_priors(tracker, priors);
  EXPECT_DOUBLE_EQ(tracker.profiles.at("seen").ema_quality, 0.5);
  EXPECT_DOUBLE_EQ(tracker.profiles.at("failed").ema_quality, 0.9);
  EXPECT_EQ(tracker.profiles.at("failed").fail_count, 0u);
}

// The models directory comes first, then its parent, then the path from the variable. When the
// variable repeats the first path, the list stays at two.
TEST(BenchmarkPriorPaths, DeduplicatedInOrder) {
  Home home;
  const fs::path models = home.models_dir();
  EXPECT_EQ(benchmark_prior_paths(models),
            (std::vector<fs::path>{models / "benchmark_priors.json",
                                   models.parent_path() / "benchmark_priors.json"}));
  home.set("KEL_BENCHMARK_PRIORS_PATH", (models / "benchmark_priors.json").string());
  EXPECT_EQ(benchmark_prior_paths(models).size(), 2u);
  home.set("KEL_BENCHMARK_PRIORS_PATH", "");
  EXPECT_EQ(benchmark_prior_paths(models).back(), fs::path());
}

TEST(SeedBenchmarkPriors, StartUpSequence) {
  Home home;
  const fs::path models = home.models_dir();
  {
    // This capture lives in its own block, so it has ended before the second one starts.
    core::ScopedTraceCapture capture;
    OutcomeTracker tracker;
    // With no files present, start-up is silent and creates no profiles.
    EXPECT_EQ(seed_benchmark_priors(tracker, models), 0u);
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(tracker.profiles.empty());
  }
  // One unreadable file among three: it is reported and the others still apply; the last file
  // that names a model wins.
  SandboxHome::write(models / "benchmark_priors.json",
                     R"({"model_id": "m", "overall_score": 0.2})");
  SandboxHome::write(models.parent_path() / "benchmark_priors.json", "{not json");
  const fs::path named = home.path() / "extra.json";
  SandboxHome::write(named, R"([{"model_id": "m", "overall_score": 0.9}])");
  home.set("KEL_BENCHMARK_PRIORS_PATH", named.string());
  core::ScopedTraceCapture capture;
  OutcomeTracker tracker;
  // Two, although one model is named: "m" is set once from each readable file.
  EXPECT_EQ(seed_benchmark_priors(tracker, models), 2u);
  // The first file's 0.2 leaves "m" with no calls, so it still counts as unobserved and the later
  // 0.9 may replace it.
  EXPECT_DOUBLE_EQ(tracker.profiles.at("m").ema_quality, 0.9);
  // The failure sits between the two successes, which shows that the files are taken in search
  // order and that a bad one does not end the loop.
  EXPECT_EQ(messages(capture), (std::vector<std::string>{
                                   "set benchmark quality prior", "loaded benchmark quality priors",
                                   "failed to load benchmark priors", "set benchmark quality prior",
                                   "loaded benchmark quality priors",
                                   "applied benchmark priors to cold-start routing"}));
  EXPECT_EQ(capture.events().back().fields,
            (std::vector<core::TraceField>{{"loaded", std::uint64_t{2}}}));
}

}  // namespace
}  // namespace kel::inference
