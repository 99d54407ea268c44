/*
 * Records the outcomes of model calls and checks the profiles built from them, in memory and on
 * disk. Starting a call yields a trace id that stays pending until a success or failure closes it,
 * which updates the model's totals, the statistics of its task kind and a moving quality. Saving
 * merges a tracker's new observations with what other writers put in the file, and takes the
 * file's lock as an argument. A fixed clock keeps trace ids and update times predictable.
 */
#include "inference/routing/outcome_tracker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/file_lock.h"
#include "core/time.h"
#include "sandbox_home.h"

namespace kel::inference {
namespace {

using formats::InferenceTaskKind;
using testing::SandboxHome;

// The clock comes first because the guard refers to it and has to be destroyed before it.
struct FixedClock {
  core::ManualClock clock{core::Timestamp{1765000000, 0}};
  core::ScopedClock installed{clock};
};

// A save as the engine makes it: under the file's lock.
Status save_locked(OutcomeTracker& tracker, const std::filesystem::path& file) {
  // The lock lives until the function returns, so it covers the whole save and no other locked
  // writer can slip in between.
  auto locked = core::lock_file(file);
  if (!locked) return Err(std::move(locked).error());
  return save_outcome_profiles(tracker, file, *locked);
}

// Opens an outcome and closes it at once, with 1 input and 2 output tokens.
void succeed(OutcomeTracker& tracker, std::string_view model, InferenceTaskKind task,
             std::uint64_t latency_ms) {
  outcome_tracker_record_success(tracker, outcome_tracker_record_start(tracker, model, task, "r"),
                                 latency_ms, 1, 2);
}

void fail(OutcomeTracker& tracker, std::string_view model, InferenceTaskKind task,
          std::string_view error) {
  outcome_tracker_record_failure(
      tracker, outcome_tracker_record_start(tracker, model, task, "fallback"), error);
}

// An id joins the clock's seconds and a counter kept in the tracker. The counter keeps two calls
// in the same second apart.
TEST(OutcomeTracker, TraceIdsCountUp) {
  FixedClock time;
  OutcomeTracker tracker = outcome_tracker_new();
  EXPECT_EQ(outcome_tracker_record_start(tracker, "m", InferenceTaskKind::code, "r"),
            "t-1765000000-1");
  EXPECT_EQ(outcome_tracker_record_start(tracker, "m", InferenceTaskKind::code, "r"),
            "t-1765000000-2");
  EXPECT_EQ(tracker.pending.size(), 2u);
}

TEST(OutcomeTracker, SuccessesAndFailuresOfOneKind) {
  FixedClock time;
  OutcomeTracker tracker;
  for (auto [latency, out] : {std::pair{100u, 10u}, std::pair{300u, 30u}}) {
    auto id = outcome_tracker_record_start(tracker, "m", InferenceTaskKind::code, "r");
    outcome_tracker_record_success(tracker, id, latency, 0, out);
  }
  fail(tracker, "m", InferenceTaskKind::code, "boom");
  EXPECT_TRUE(tracker.pending.empty());  // closed outcomes, successes included, are dropped

  const ModelProfile& p = tracker.profiles.at("m");
  // Calls count successes only. The failure shows up in the failure count alone.
  EXPECT_EQ(p.total_calls, 2u);
  EXPECT_EQ(p.success_count, 2u);
  EXPECT_EQ(p.fail_count, 1u);
  EXPECT_EQ(p.total_latency_ms, 400u);
  EXPECT_EQ(p.total_output_tokens, 40u);
  EXPECT_DOUBLE_EQ(p.ema_quality, 0.544);  // 0.5, raised to 0.6 and 0.68, lowered by a fifth
  const TaskStats& code = p.task_stats.at("code");
  EXPECT_EQ(code.calls, 2u);
  EXPECT_EQ(code.successes, 2u);  // each success counts for its kind too
  EXPECT_EQ(code.failures, 1u);
  // (100 + 300) / 2. The failed call has no latency and does not pull the mean down.
  EXPECT_DOUBLE_EQ(code.avg_latency_ms, 200.0);
  EXPECT_DOUBLE_EQ(code.ema_quality, 0.288);  // from 0: 0.2, 0.36, then 0.288
  EXPECT_EQ(p.updated_at, 1765000000u);

  auto snapshot = outcome_profiles_snapshot(tracker);
  ASSERT_EQ(snapshot.size(), 1u);
  // 0.544 divided by the 40 recorded tokens, times 1000. The snapshot computes it on a copy.
  EXPECT_DOUBLE_EQ(snapshot[0].quality_per_1k_tokens, 13.6);
  EXPECT_DOUBLE_EQ(tracker.profiles.at("m").quality_per_1k_tokens, 0.0);  // stored one untouched
}

// Outcomes in order: 's' a success, 'f' a failure, 'r' a rate limit.
TEST(OutcomeTracker, SuccessesRaiseTheQualityThatFailuresLower) {
  FixedClock time;
  // A success closes a fifth of the gap to 1 and a failure takes off a fifth. So "fs" gives 0.5,
  // 0.4, then 0.4 + 0.2 × 0.6 = 0.52, while "sf" gives 0.6, then 0.48. A rate limit drops the
  // profile to 0.05, and a success then lifts it to 0.05 + 0.2 × 0.95 = 0.24.
  struct Case {
    std::string outcomes;
    double profile, task;  // the profile starts at 0.5, a kind that recording creates at 0
  } cases[] = {
      {"s", 0.6, 0.2},
      {"f", 0.4, 0.0},
      {"fs", 0.52, 0.2},
      {"sf", 0.48, 0.16},
      {"rs", 0.24, 0.2},
      // A model that recovers regains its standing: 0.5 × 0.8⁸ ≈ 0.084, then 40 successes.
      {std::string(8, 'f') + std::string(40, 's'), 1 - (1 - 0.5 * 0.16777216) * 1.329228e-4,
       1 - 1.329228e-4},
  };
  for (const Case& c : cases) {
    // A new tracker for each case, since quality carries over from one outcome to the next.
    OutcomeTracker tracker;
    for (char outcome : c.outcomes) {
      if (outcome == 's') succeed(tracker, "m", InferenceTaskKind::generate, 10);
      // Failures and rate limits take the same path and differ only in the error text.
      if (outcome != 's')
        fail(tracker, "m", InferenceTaskKind::generate, outcome == 'r' ? "429" : "x");
    }
    const ModelProfile& p = tracker.profiles.at("m");
    // The expected values use powers of 0.8 rounded to seven digits, so an exact comparison would
    // be too strict.
    EXPECT_NEAR(p.ema_quality, c.profile, 1e-9) << c.outcomes;
    EXPECT_NEAR(p.task_stats.at("generate").ema_quality, c.task, 1e-9) << c.outcomes;
  }
}

TEST(OutcomeTracker, RateLimitTextsBanTheModel) {
  FixedClock time;
  struct Case {
    std::string_view error;
    double quality;
    bool banned;
  } cases[] = {
      {"API returned 429 Too Many Requests", 0.05, true},
      {"status RESOURCE_EXHAUSTED", 0.05, true},
      {"429", 0.05, true},
      {"API returned 503 Service Unavailable: {\"code\":429}", 0.05, true},
      {"error429: quota", 0.05, true},
      // The port of a failed transfer's address is no status code.
      {"read body: POST http://127.0.0.1:42935/v1/chat/completions: timed out", 0.4, false},
      {"connect to 10.0.0.2:14290 failed", 0.4, false},
      {"retry in 4290 ms", 0.4, false},
      {"resource_exhausted", 0.4, false},
      {"plain failure", 0.4, false},
  };
  for (const Case& c : cases) {
    OutcomeTracker tracker;
    fail(tracker, "m", InferenceTaskKind::generate, c.error);
    EXPECT_DOUBLE_EQ(tracker.profiles.at("m").ema_quality, c.quality) << c.error;
    EXPECT_EQ(tracker.rate_limited_models.count("m"), c.banned ? 1u : 0u) << c.error;
  }
}

TEST(OutcomeTracker, FailureOfAnUnseenKindAddsItsEntry) {
  FixedClock time;
  OutcomeTracker tracker;
  auto id = outcome_tracker_record_start(tracker, "m", InferenceTaskKind::generate, "r");
  outcome_tracker_record_success(tracker, id, 5, 1, 1);
  fail(tracker, "m", InferenceTaskKind::reasoning, "x");
  const TaskStats& reasoning = tracker.profiles.at("m").task_stats.at("reasoning");
  EXPECT_EQ(reasoning.failures, 1u);
  EXPECT_EQ(reasoning.calls, 0u);
  // A kind first seen through a failure starts at 0, and lowering 0 by a fifth leaves it there.
  EXPECT_DOUBLE_EQ(reasoning.ema_quality, 0.0);
  ASSERT_NE(profile_task_stats(tracker.profiles.at("m"), InferenceTaskKind::generate), nullptr);
  // Looking up a kind that was never recorded gives null and does not add an entry.
  EXPECT_EQ(profile_task_stats(tracker.profiles.at("m"), InferenceTaskKind::embed), nullptr);
}

TEST(OutcomeTracker, UnknownTraceChangesNothingAndCountersSaturate) {
  FixedClock time;
  OutcomeTracker tracker;
  outcome_tracker_record_success(tracker, "t-1-1", 5, 1, 1);
  // Even a rate limit text bans nothing here, because without a pending outcome there is no model
  // to charge it to.
  outcome_tracker_record_failure(tracker, "t-1-1", "429");
  EXPECT_TRUE(tracker.profiles.empty());
  EXPECT_TRUE(tracker.rate_limited_models.empty());

  ModelProfile loaded = new_model_profile("m");
  loaded.total_calls = 3;
  loaded.success_count = 7;
  // Adding 10 to this would wrap round to 8, so the counter has to stop at the maximum instead.
  loaded.total_latency_ms = UINT64_MAX - 1;
  loaded.total_input_tokens = UINT64_MAX;
  loaded.total_output_tokens = 5;
  tracker.profiles["m"] = loaded;
  auto id = outcome_tracker_record_start(tracker, "m", InferenceTaskKind::generate, "r");
  outcome_tracker_record_success(tracker, id, 10, 10, 0);
  const ModelProfile& p = tracker.profiles.at("m");
  EXPECT_EQ(p.total_calls, 4u);
  EXPECT_EQ(p.success_count, 8u);
  EXPECT_EQ(p.total_latency_ms, UINT64_MAX);
  EXPECT_EQ(p.total_input_tokens, UINT64_MAX);
  // The ratio must stay positive even with a token counter at its maximum.
  EXPECT_GT(outcome_profiles_snapshot(tracker)[0].quality_per_1k_tokens, 0.0);
}

TEST(OutcomeProfiles, SaveAndLoad) {
  FixedClock time;
  SandboxHome home;
  const auto file = home.models_dir() / "outcome_profiles.json";
  OutcomeTracker empty;
  ASSERT_TRUE(save_locked(empty, file));  // creates the directory
  // A tracker without profiles still writes a valid, empty list.
  EXPECT_EQ(*read_file_if_exists(file).value(), "[]");

  OutcomeTracker tracker;
  auto id = outcome_tracker_record_start(tracker, "m", InferenceTaskKind::code, "r");
  outcome_tracker_record_success(tracker, id, 100, 0, 10);
  ASSERT_TRUE(save_locked(tracker, file));
  OutcomeTracker back;
  auto loaded = load_outcome_profiles(back, file);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, 1u);
  EXPECT_EQ(back.profiles.at("m").task_stats.at("code").calls, 1u);

  // A file that does not exist is a normal first start, so loading succeeds with zero profiles.
  OutcomeTracker missing;
  auto none = load_outcome_profiles(missing, home.models_dir() / "absent.json");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(OutcomeProfiles, ConcurrentSavesAddUpEveryTrackersCalls) {
  FixedClock time;
  SandboxHome home;
  const auto file = home.models_dir() / "outcome_profiles.json";
  // Sized once and never grown, so the references the threads take stay valid.
  std::vector<OutcomeTracker> trackers(4);
  std::vector<std::thread> savers;
  for (std::size_t t = 0; t < trackers.size(); ++t) {
    savers.emplace_back([&, t] {
      // Each thread keeps to its own tracker. The trackers meet only in the file, where the lock
      // orders their saves.
      OutcomeTracker& tracker = trackers[t];
      for (int i = 0; i < 5; ++i) {
        succeed(tracker, "shared", InferenceTaskKind::generate, 10);
        succeed(tracker, "own-" + std::to_string(t), InferenceTaskKind::code, 10);
        EXPECT_TRUE(save_locked(tracker, file));
      }
    });
  }
  for (std::thread& saver : savers) saver.join();
  OutcomeTracker back;
  auto loaded = load_outcome_profiles(back, file);
  ASSERT_TRUE(loaded) << loaded.error();
  // One shared model and four own ones. The shared model has 4 × 5 = 20 calls, which a save that
  // overwrote the file instead of merging would lose.
  EXPECT_EQ(*loaded, 5u);
  EXPECT_EQ(back.profiles.at("shared").total_calls, 20u);
  EXPECT_EQ(back.profiles.at("shared").task_stats.at("generate").calls, 20u);
  EXPECT_EQ(back.profiles.at("own-2").total_calls, 5u);
  for (const auto& entry : std::filesystem::directory_iterator(home.models_dir())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
        << "a temporary file was left behind: " << entry.path();
  }
}

TEST(OutcomeProfiles, ASaveAdoptsWhatOtherWritersSaved) {
  FixedClock time;
  SandboxHome home;
  const auto file = home.models_dir() / "outcome_profiles.json";
  OutcomeTracker first;
  OutcomeTracker second;
  succeed(first, "a", InferenceTaskKind::generate, 10);
  ASSERT_TRUE(save_locked(first, file));
  succeed(second, "b", InferenceTaskKind::generate, 10);
  ASSERT_TRUE(save_locked(second, file));
  // Saving also brings the merged file back into the tracker's memory.
  EXPECT_EQ(second.profiles.at("a").total_calls, 1u);  // routes on the first one's history too
  succeed(first, "a", InferenceTaskKind::generate, 10);
  ASSERT_TRUE(save_locked(first, file));
  // One call is already in the file and one is new. Only the new one is added, so the total is 2
  // and not 3.
  EXPECT_EQ(first.profiles.at("a").total_calls, 2u);
  EXPECT_EQ(first.profiles.at("b").total_calls, 1u);
  ASSERT_TRUE(save_locked(first, file));  // nothing new: the file stays as it was
  OutcomeTracker back;
  ASSERT_TRUE(load_outcome_profiles(back, file));
  EXPECT_EQ(back.profiles.at("a").total_calls, 2u);
  EXPECT_EQ(back.profiles.at("b").total_calls, 1u);
}

TEST(OutcomeProfiles, ASaveOverAnUnreadableFileFailsAndKeepsItsContents) {
  FixedClock time;
  SandboxHome home;
  const auto file = home.models_dir() / "outcome_profiles.json";
  // Cut off in the middle of an object, so it cannot be parsed as JSON.
  SandboxHome::write(file, "[{\"model_id\":");
  OutcomeTracker tracker;
  succeed(tracker, "a", InferenceTaskKind::generate, 10);
  auto saved = save_locked(tracker, file);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("its contents were kept as"), std::string::npos) << saved.error();
  // The failed save must not mark the call as stored, or the next save would leave it out.
  EXPECT_TRUE(tracker.stored_view.empty());
  ASSERT_TRUE(save_locked(tracker, file));  // the next save starts a new file
  OutcomeTracker back;
  ASSERT_TRUE(load_outcome_profiles(back, file));
  EXPECT_EQ(back.profiles.at("a").total_calls, 1u);
}

// A repeated model id counts twice in the result but leaves one profile, that of the later entry.
// One entry without a quality rejects the whole file, and the valid entry before it is not kept
// either. Token counts may be absent, as they are in the first text.
TEST(OutcomeProfiles, LoadTable) {
  FixedClock time;
  const std::string good_a =
      R"({"model_id":"a","total_calls":1,"success_count":1,"fail_count":0,"total_latency_ms":5,)"
      R"("task_stats":{},"ema_quality":0.7,"updated_at":1})";
  const std::string good_a_later =
      R"({"model_id":"a","total_calls":2,"success_count":2,"fail_count":0,"total_latency_ms":5,)"
      R"("task_stats":{},"ema_quality":0.9,"updated_at":1})";
  const std::string no_quality =
      R"({"model_id":"b","total_calls":1,"success_count":1,"fail_count":0,"total_latency_ms":5,)"
      R"("task_stats":{},"updated_at":1})";
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t count;
    double a_quality;  // -1 when no profile of "a" is expected
  } cases[] = {
      {"[" + good_a + "," + good_a_later + "]", true, 2, 0.9},
      {"[" + good_a + "," + no_quality + "]", false, 0, -1},
      {"[]", true, 0, -1},
  };
  for (const Case& c : cases) {
    SandboxHome home;
    const auto file = home.models_dir() / "outcome_profiles.json";
    SandboxHome::write(file, c.text);
    OutcomeTracker tracker;
    auto loaded = load_outcome_profiles(tracker, file);
    ASSERT_EQ(loaded.ok(), c.ok) << c.text;
    // The count can be read only when loading succeeded.
    if (c.ok) {
      EXPECT_EQ(*loaded, c.count);
    }
    if (c.a_quality < 0) {
      EXPECT_TRUE(tracker.profiles.empty()) << c.text;
    } else {
      EXPECT_EQ(tracker.profiles.size(), 1u);
      EXPECT_DOUBLE_EQ(tracker.profiles.at("a").ema_quality, c.a_quality);
    }
  }
}

}  // namespace
}  // namespace kel::inference
