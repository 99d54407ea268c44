/*
 * Checks the rules that decide which models may be scored at all. The basic filter looks at
 * capabilities, availability, size, latency, price, rate limits and circuit breakers; two further
 * predicates recognise remote frontier chat models and local models with a proven record. Limits
 * come from the router's configuration, while rate limits and call history come from the tracker.
 * The breaker check has a side effect, because it can hand out the single probe of a tripped
 * model.
 */
#include "inference/routing/candidate_filters.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "core/trace.h"
#include "routing_fixtures.h"

namespace kel::inference {
namespace {

using formats::InferenceTaskKind;
using formats::ModelCapability;
using testing::make_model;
using testing::ModelSpec;

const formats::ModelSource kLocal = formats::LocalSource{};
const formats::ModelSource kRemote = formats::RemoteApiSource{};

TEST(CandidatePassesFilters, Table) {
  // The configured cost is per thousand tokens while the model's price is per million. A price of
  // 10 is 0.01 per thousand and just passes; 10.5 is 0.0105 and fails.
  RoutingConfig limits;
  limits.max_latency_ms = 1000;
  limits.max_cost_per_1k_tokens = 0.01;
  RoutingConfig no_local;
  no_local.local_models_enabled = false;
  // Latency and price limits include the limit itself, but the local size budget does not: 4214
  // passes and 4215 fails. A figure that is absent does not rule a model out.
  struct Case {
    const char* what;
    ModelSpec spec;
    RoutingConfig config;
    bool passes;
  } cases[] = {
      {"plain", {.id = "a"}, {}, true},
      {"missing capability", {.id = "a", .capabilities = {ModelCapability::code}}, {}, false},
      {"unavailable", {.id = "a", .available = false}, {}, false},
      {"local without size", {.id = "a", .source = kLocal}, {}, true},
      {"local below budget", {.id = "a", .source = kLocal, .size_mb = 4214}, {}, true},
      {"local at budget", {.id = "a", .source = kLocal, .size_mb = 4215}, {}, false},
      {"remote of any size", {.id = "a", .size_mb = 90000}, {}, true},
      {"no latency figure", {.id = "a"}, limits, true},
      {"latency at limit", {.id = "a", .latency_p50_ms = 1000}, limits, true},
      {"latency over", {.id = "a", .latency_p50_ms = 1001}, limits, false},
      {"price at limit", {.id = "a", .output_per_mtok = 10.0}, limits, true},
      {"price over", {.id = "a", .output_per_mtok = 10.5}, limits, false},
      {"local switched off", {.id = "a", .source = kLocal}, no_local, false},
      {"mlx switched off", {.id = "a", .source = formats::MlxSource{}}, no_local, false},
      {"vllm switched off", {.id = "a", .source = formats::VllmMlxSource{}}, no_local, false},
      {"ollama stays", {.id = "a", .source = formats::OllamaSource{}}, no_local, true},
  };
  for (const Case& c : cases) {
    // The configuration lives in the router, so each row needs its own.
    const AdaptiveRouter router = adaptive_router_new(detect_hardware_profile(), c.config);
    EXPECT_EQ(candidate_passes_filters({ModelCapability::generate}, router, {}, make_model(c.spec)),
              c.passes)
        << c.what;
  }
}

TEST(CandidatePassesFilters, RateLimitsAndBreakersAreReported) {
  // The breaker's cooldown is measured on this clock. It has to be installed before the failures
  // are recorded, so that the later advance counts from the moment of the trip.
  core::ManualClock clock{core::Timestamp{1765000000, 0}};
  core::ScopedClock installed{clock};
  const AdaptiveRouter router = adaptive_router_new(detect_hardware_profile());
  OutcomeTracker tracker;
  tracker.rate_limited_models.insert("limited");
  // Three failures are enough to open the breaker for this model.
  for (int i = 0; i < 3; ++i) router.breakers->record_failure("tripped", "x");
  // The filter takes and returns pointers, so the models are named locals that outlive the lists.
  const auto limited = make_model({.id = "limited"});
  const auto tripped = make_model({.id = "tripped"});
  const auto fine = make_model({.id = "fine"});

  core::ScopedTraceCapture capture;
  const ModelRefs kept = collect_candidates_not_tripped(
      {&limited, &tripped, &fine}, {ModelCapability::generate}, router, tracker);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->id, "fine");
  const auto events = capture.events();
  // One event for each refused model, in input order; the accepted model leaves no trace.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "skipped as rate-limited");
  EXPECT_EQ(events[0].fields, (std::vector<core::TraceField>{{"model", std::string("limited")}}));
  EXPECT_EQ(events[1].message, "skipped by circuit breaker");
  EXPECT_EQ(events[1].level, core::TraceLevel::debug);

  // After the cooldown the first candidate with the id is the probe; a second one is refused.
  clock.advance(std::chrono::seconds(300));
  // Passing the filter uses up the probe, so the same model is accepted once and then refused
  // within a single call. Asking about a model twice can therefore change the answer.
  const ModelRefs probe =
      collect_candidates_not_tripped({&tripped, &tripped}, {ModelCapability::generate}, router, {});
  EXPECT_EQ(probe.size(), 1u);
}

// Three things must hold together: a remote or proprietary source, a provider name in exact lower
// case, and no speech capability. The model "t" can generate and is still refused because it also
// does text to speech.
TEST(IsRemoteFrontierChatModel, Table) {
  formats::ProprietarySource proprietary;
  struct Case {
    ModelSpec spec;
    bool expected;
  } cases[] = {
      {{.id = "a", .provider = "anthropic"}, true},
      {{.id = "o", .provider = "openai"}, true},
      {{.id = "g", .source = proprietary, .provider = "google"}, true},
      {{.id = "A", .provider = "Anthropic"}, false},
      {{.id = "O", .provider = "OpenAI"}, false},
      {{.id = "l", .source = kLocal, .provider = "openai"}, false},
      {{.id = "x", .source = formats::OllamaSource{}, .provider = "openai"}, false},
      {{.id = "t",
        .provider = "openai",
        .capabilities = {ModelCapability::generate, ModelCapability::text_to_speech}},
       false},
      {{.id = "s", .provider = "openai", .capabilities = {ModelCapability::speech_to_text}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_remote_frontier_chat_model(make_model(c.spec)), c.expected) << c.spec.id;
  }
}

// A local model passes on its figures for the task or, failing that, on its overall figures, with
// at least eight calls behind either. In "overall rule" the task quality of 0.6 is too low, but 20
// calls at 0.85 overall carry it. A remote model is refused even with 50 calls at quality 1.
TEST(CandidateMeetsQualityFloor, Table) {
  const AdaptiveRouter router = adaptive_router_new(detect_hardware_profile());
  struct Case {
    const char* what;
    formats::ModelSource source;
    std::uint64_t task_calls;
    double task_quality;
    std::uint64_t total_calls;
    double quality;
    bool passes;
  } cases[] = {
      {"task figures suffice", kLocal, 8, 0.8, 8, 0.1, true},
      {"too few task calls, overall too", kLocal, 7, 0.9, 7, 0.9, false},
      {"overall rule", kLocal, 10, 0.6, 20, 0.85, true},
      {"seven task calls, overall eight", kLocal, 7, 0.9, 8, 0.8, true},
      {"remote never", kRemote, 50, 1.0, 50, 1.0, false},
  };
  for (const Case& c : cases) {
    OutcomeTracker tracker;
    ModelProfile& p = tracker.profiles["m"];
    p.model_id = "m";
    p.total_calls = c.total_calls;
    p.ema_quality = c.quality;
    // The first value is the number of calls for the task and the last is its quality; the zeros
    // between them play no part in these rows.
    p.task_stats["code"] = TaskStats{c.task_calls, 0, 0, 0, c.task_quality};
    const auto model = make_model({.id = "m", .source = c.source});
    EXPECT_EQ(candidate_meets_quality_floor(router, InferenceTaskKind::code, tracker, model),
              c.passes)
        << c.what;
  }
  // A local model without any profile has nothing to prove itself with and fails.
  EXPECT_FALSE(candidate_meets_quality_floor(router, InferenceTaskKind::code, {},
                                             make_model({.id = "m", .source = kLocal})));
}

}  // namespace
}  // namespace kel::inference
