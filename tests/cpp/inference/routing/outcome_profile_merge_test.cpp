#include "inference/routing/outcome_profile_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kel::inference {
namespace {

// A profile of `calls` successes and `failures` failures, all of one task kind whose calls
// took `avg` ms on average, with quality `ema` as of `at`.
ModelProfile profile(std::uint64_t calls, std::uint64_t failures, double avg, double ema,
                     std::uint64_t at) {
  ModelProfile p;
  p.model_id = "m";
  p.total_calls = calls;
  p.success_count = calls;
  p.fail_count = failures;
  p.total_latency_ms = static_cast<std::uint64_t>(avg * static_cast<double>(calls));
  p.total_input_tokens = calls;
  p.total_output_tokens = 2 * calls;
  p.ema_quality = ema;
  p.updated_at = at;
  p.task_stats["generate"] = {calls, 0, failures, avg, ema};
  return p;
}

TEST(OutcomeProfileMerge, CountsAddAndMeansWeighByCalls) {
  // At its last save the engine and the file agreed on 2 calls at 100 ms; since then another
  // writer added 2 calls at 200 ms (4 at 150) and the engine one call at 100 ms (3 at 100).
  const ModelProfile since = profile(2, 0, 100, 0.5, 10);
  const ModelProfile in_file = profile(4, 1, 150, 0.5, 20);
  const ModelProfile own = profile(3, 2, 100, 0.5, 30);
  const ModelProfile merged = merge_outcome_profile(&in_file, &since, own);
  EXPECT_EQ(merged.total_calls, 5u);
  EXPECT_EQ(merged.success_count, 5u);
  EXPECT_EQ(merged.fail_count, 3u);
  EXPECT_EQ(merged.total_latency_ms, 600u + 100u);
  EXPECT_EQ(merged.total_input_tokens, 5u);
  EXPECT_EQ(merged.total_output_tokens, 10u);
  const TaskStats& task = merged.task_stats.at("generate");
  EXPECT_EQ(task.calls, 5u);
  EXPECT_EQ(task.failures, 3u);
  EXPECT_DOUBLE_EQ(task.avg_latency_ms, (4 * 150.0 + 100.0) / 5);
}

TEST(OutcomeProfileMerge, QualityComesFromTheSideThatObservedLast) {
  const ModelProfile since = profile(2, 0, 100, 0.5, 10);
  struct Case {
    const char* what;
    std::optional<ModelProfile> in_file;  // none: the file lacks the model
    ModelProfile own;
    double ema;
    std::uint64_t updated_at;
  } cases[] = {
      {"only the engine observed", since, profile(3, 0, 100, 0.7, 30), 0.7, 30},
      {"only the file observed", profile(3, 0, 100, 0.3, 20), since, 0.3, 20},
      {"both, the file later", profile(3, 0, 100, 0.3, 40), profile(2, 1, 100, 0.4, 30), 0.3, 40},
      {"both, the engine later", profile(3, 0, 100, 0.3, 20), profile(2, 1, 100, 0.4, 30), 0.4, 30},
      {"both in the same second", profile(3, 0, 100, 0.3, 30), profile(2, 1, 100, 0.4, 30), 0.4,
       30},
      {"the file was removed", std::nullopt, profile(3, 0, 100, 0.6, 30), 0.6, 30},
  };
  for (const Case& c : cases) {
    const ModelProfile* file = c.in_file ? &*c.in_file : nullptr;
    const ModelProfile merged = merge_outcome_profile(file, &since, c.own);
    EXPECT_DOUBLE_EQ(merged.ema_quality, c.ema) << c.what;
    EXPECT_DOUBLE_EQ(merged.task_stats.at("generate").ema_quality, c.ema) << c.what;
    EXPECT_EQ(merged.updated_at, c.updated_at) << c.what;
  }
  // Without the file, only what the engine observed since its last save is written.
  const ModelProfile removed = merge_outcome_profile(nullptr, &since, profile(3, 0, 120, 0.6, 30));
  EXPECT_EQ(removed.total_calls, 1u);
  EXPECT_DOUBLE_EQ(removed.task_stats.at("generate").avg_latency_ms, 3 * 120.0 - 2 * 100.0);
}

TEST(OutcomeProfileMerge, ModelsOfEitherSideAreKept) {
  ModelProfileMap in_file{{"a", profile(2, 0, 10, 0.5, 1)}};
  ModelProfileMap since;
  ModelProfileMap own{{"b", profile(1, 0, 10, 0.5, 1)}};
  own["b"].model_id = "b";
  // A model the engine only knows from a prior (no calls) takes the file's figures.
  ModelProfile prior = profile(0, 0, 55, 0.9, 1);
  prior.model_id = "a";
  own["a"] = prior;
  const ModelProfileMap merged = merge_outcome_profiles(in_file, since, own);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged.at("a").total_calls, 2u);
  EXPECT_DOUBLE_EQ(merged.at("a").ema_quality, 0.5);
  EXPECT_DOUBLE_EQ(merged.at("a").task_stats.at("generate").avg_latency_ms, 10.0);
  EXPECT_EQ(merged.at("b").total_calls, 1u);
}

}  // namespace
}  // namespace kel::inference
