/*
 * Runs whole routing decisions over small made-up registries and checks the chosen model, its
 * fallbacks, the strategy, the reason text and the JSON form. A request passes through capability
 * and availability filtering, a split by context length, a preference for frontier models in
 * interactive work, and then scoring with a random draw. When no candidate is left, a cold start
 * picks a model by other rules. Because the draw can favour either of two close models, tests
 * either fix the random source or accept each possible winner.
 */
#include "inference/routing/adaptive_router.h"

#include <gtest/gtest.h>

#include <set>

#include "core/trace.h"
#include "routing_fixtures.h"

namespace kel::inference {
namespace {

using formats::ModelCapability;
using formats::RoutingStrategy;
using formats::RoutingWorkload;
using formats::TaskComplexity;
using testing::registry_of;

const formats::ModelSource kLocal = formats::LocalSource{};

// Shared by tests that trip no breaker. A router carries circuit breakers that change even through
// a const reference, so tests that need a clean state should build their own.
const AdaptiveRouter& router() {
  static const AdaptiveRouter r = adaptive_router_new(detect_hardware_profile());
  return r;
}

// Routes with a new router and a newly seeded source, so a decision depends on the arguments and
// not on earlier calls. The source is passed by std::ref, so the draws advance this local object
// and not a copy of it.
RoutingDecision route(const UnifiedRegistry& registry, std::string_view prompt,
                      RouteRequest request = {}, const OutcomeTracker& tracker = {},
                      std::uint64_t seed = 1) {
  SplitMix64 source(seed);
  const AdaptiveRouter fresh = adaptive_router_new(detect_hardware_profile());
  return adaptive_route(fresh, prompt, registry, tracker, request, std::ref(source));
}

// A fallback list must not repeat a model or name the chosen one. The set collapses duplicates, so
// equal sizes prove that there are none.
void expect_sound_fallbacks(const RoutingDecision& d) {
  const std::set<std::string> unique(d.fallbacks.begin(), d.fallbacks.end());
  EXPECT_EQ(unique.size(), d.fallbacks.size()) << d.reason;
  EXPECT_EQ(unique.count(d.model_id), 0u) << d.reason;
}

// With nothing registered the decision still names a model: the default name doubles as the id,
// and the context length stays 0 because no entry supplies one.
TEST(AdaptiveRoute, EmptyRegistryColdStart) {
  const RoutingDecision d = adaptive_route_default(router(), "hi", UnifiedRegistry{}, {});
  EXPECT_EQ(d.model_id, "Qwen3-0.6B");
  EXPECT_EQ(d.model_name, "Qwen3-0.6B");
  EXPECT_EQ(d.context_length, 0u);
  EXPECT_EQ(d.strategy, RoutingStrategy::schema_based);
  EXPECT_EQ(d.predicted_quality, 0.5);
  EXPECT_TRUE(d.fallbacks.empty());
  EXPECT_EQ(d.reason, "Simple task → Qwen3-0.6B (cold start, no candidates)");
  // Compared as a whole string, which fixes the key order and the unescaped arrow in the reason as
  // well as the values.
  EXPECT_EQ(write_routing_decision_json(d),
            R"j({"model_id":"Qwen3-0.6B","model_name":"Qwen3-0.6B","task":"generate",)j"
            R"j("complexity":"simple","reason":"Simple task → Qwen3-0.6B (cold start, no )j"
            R"j(candidates)","strategy":"schema_based","predicted_quality":0.5,"fallbacks":[],)j"
            R"j("context_length":0,"needs_compaction":false})j");
}

TEST(AdaptiveRoute, DefaultColdStartNamesTheRegisteredModel) {
  // An unavailable model of the default name lends its id and context, and the hardware
  // profile's default serves complex prompts.
  const auto registry = registry_of(
      {{.id = "qwen3-4b", .source = kLocal, .available = false, .context_length = 32768}});
  const RoutingDecision d = route(registry, "Please compare these");
  EXPECT_EQ(d.complexity, TaskComplexity::complex);
  EXPECT_EQ(d.model_id, "qwen3-4b");  // its name matches ignoring case
  EXPECT_EQ(d.model_name, "Qwen3-4B");
  EXPECT_EQ(d.context_length, 32768u);
}

// A model whose context is shorter than the prompt is set aside while others fit. If none fits,
// the short ones are used after all and the decision asks for compaction.
TEST(AdaptiveRoute, ContextFit) {
  const auto small = registry_of({{.id = "a", .source = kLocal, .context_length = 8192},
                                  {.id = "b", .source = kLocal, .context_length = 4096}});
  const RoutingDecision all_small = route(small, "hello", {.prompt_tokens = 20000});
  EXPECT_TRUE(all_small.needs_compaction);
  // Built from the chosen model's own context length, because the draw may pick either the 8192 or
  // the 4096 model.
  const std::string suffix =
      " [compaction needed: 20000→" + std::to_string(all_small.context_length) + "tok]";
  // Without this check a reason shorter than the suffix would wrap the unsigned subtraction below,
  // and substr would throw.
  ASSERT_GE(all_small.reason.size(), suffix.size());
  EXPECT_EQ(all_small.reason.substr(all_small.reason.size() - suffix.size()), suffix);
  EXPECT_EQ(all_small.fallbacks.size(), 1u);  // the other too-small model, once
  expect_sound_fallbacks(all_small);

  // Against 8000 prompt tokens, b fits with 32000 and c counts as fitting because its context
  // length is unknown; a and d are too small.
  const auto mixed = registry_of({{.id = "a", .source = kLocal, .context_length = 4096},
                                  {.id = "b", .source = kLocal, .context_length = 32000},
                                  {.id = "c", .source = kLocal},
                                  {.id = "d", .source = kLocal, .context_length = 2048}});
  // Several seeds are tried since the draw decides between b and c. The loser of the two becomes
  // the first fallback.
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    const RoutingDecision d = route(mixed, "hello", {.prompt_tokens = 8000}, {}, seed);
    EXPECT_TRUE(d.model_id == "b" || d.model_id == "c") << d.model_id;
    EXPECT_FALSE(d.needs_compaction);
    ASSERT_EQ(d.fallbacks.size(), 3u);
    EXPECT_EQ(d.fallbacks[1], "a");  // too-small models come last, in id order
    EXPECT_EQ(d.fallbacks[2], "d");
    // The count covers the two fitting models, not the too-small ones appended to the fallbacks.
    EXPECT_NE(d.reason.find("2 candidates"), std::string::npos) << d.reason;
    expect_sound_fallbacks(d);
  }
  // Without an estimate nothing is split off and no context bonus is given.
  const RoutingDecision none = route(mixed, "hello");
  EXPECT_EQ(none.fallbacks.size(), 3u);
  EXPECT_FALSE(none.needs_compaction);
  // Any of the four local models scores the same here: 0.45·0.5 for quality, 0.4·0.5 for latency,
  // 0.15 for cost and a local bonus of 0.15, which add up to 0.725.
  EXPECT_NEAR(none.predicted_quality, 0.725, 1e-12);
}

// Interactive work narrows the candidates to the frontier model, and the unproven local one is
// dropped even from the fallbacks. The remote score is 0.45·0.5 + 0.4·0.3 + 0.15 = 0.495, printed
// as 0.49.
TEST(AdaptiveRoute, QualityFirstOnlyForInteractiveWork) {
  const auto registry =
      registry_of({{.id = "claude", .provider = "anthropic"}, {.id = "local", .source = kLocal}});
  const RoutingDecision interactive = route(registry, "hello");
  EXPECT_EQ(interactive.model_id, "claude");
  EXPECT_TRUE(interactive.fallbacks.empty());
  EXPECT_EQ(interactive.reason,
            "Simple task → claude via SchemaBased (quality: 0.49, 1 candidates)");
  // Here both models compete, so the test checks the candidate count and leaves the winner to the
  // draw.
  for (RoutingWorkload workload : {RoutingWorkload::batch, RoutingWorkload::background}) {
    const RoutingDecision d = route(registry, "hello", {.workload = workload});
    EXPECT_NE(d.reason.find("2 candidates"), std::string::npos) << d.reason;
    expect_sound_fallbacks(d);
  }
  // A proven local model wins the interactive stage over the frontier model.
  OutcomeTracker tracker;
  // Eight calls at quality 0.9 pass the overall quality floor, which accepts eight calls at 0.8;
  // no task figures are needed. The same calls make the strategy profile_based.
  ModelProfile& p = tracker.profiles["local"];
  p.model_id = "local";
  p.total_calls = 8;
  p.success_count = 8;
  p.ema_quality = 0.9;
  const RoutingDecision proven = route(registry, "hello", {}, tracker);
  EXPECT_EQ(proven.model_id, "local");
  EXPECT_EQ(proven.strategy, RoutingStrategy::profile_based);
}

// The numbered steps with tools ask for more than the one model declares. The extra requirement
// has to give way, since keeping it would leave no candidate and end in a cold start.
TEST(AdaptiveRoute, MultiToolRequirementIsDroppedWhenNothingDeclaresIt) {
  const auto registry =
      registry_of({{.id = "coder",
                    .source = kLocal,
                    .capabilities = {ModelCapability::code, ModelCapability::tool_use}}});
  const RoutingDecision d =
      route(registry, "1. fix the parser 2. fix the tests", {.has_tools = true});
  EXPECT_EQ(d.complexity, TaskComplexity::code);
  EXPECT_EQ(d.model_id, "coder");
  EXPECT_EQ(d.reason.find("cold start"), std::string::npos);
}

// Neither model is available, so both fail the filters, yet the cold start still names one. It
// takes the first by id, not the first registered.
TEST(AdaptiveRoute, VisionColdStart) {
  const auto registry = registry_of(
      {{.id = "b-vision", .capabilities = {ModelCapability::vision}, .available = false},
       {.id = "a-vision", .capabilities = {ModelCapability::vision}, .available = false}});
  const RoutingDecision d = route(registry, "what is this", {.has_image_input = true});
  EXPECT_EQ(d.model_id, "a-vision");
  EXPECT_EQ(d.reason, "Simple task → a-vision (cold start, vision fallback)");

  const auto with_frontier = registry_of(
      {{.id = "a-vision", .capabilities = {ModelCapability::vision}, .available = false},
       {.id = "gpt", .provider = "openai", .capabilities = {ModelCapability::vision}}});
  // The frontier model lacks generate, so it is no candidate, but it is the vision fallback.
  EXPECT_EQ(route(with_frontier, "hi", {.has_image_input = true}).model_id, "gpt");
}

// The size priors are 0.4 for a and d, and 0.5 for b and c. Of the tied pair the later id wins,
// which gives c; e would tie as well but is unavailable.
TEST(AdaptiveRoute, QualityFirstColdStartTakesTheLastOfTheBestPriors) {
  // Tools are asked for and nobody has them: no candidate; the cold start looks at generate only.
  const auto registry = registry_of({{.id = "a", .provider = "openai", .size_mb = 500},
                                     {.id = "b", .provider = "openai"},
                                     {.id = "c", .provider = "google", .size_mb = 1500},
                                     {.id = "d", .provider = "google", .size_mb = 800},
                                     {.id = "e", .provider = "openai", .available = false}});
  const RoutingDecision d = route(registry, "hello", {.has_tools = true});
  EXPECT_EQ(d.model_id, "c");
  EXPECT_EQ(d.predicted_quality, 0.5);
  EXPECT_EQ(d.strategy, RoutingStrategy::schema_based);
  EXPECT_EQ(d.reason, "Simple task → c (quality-first cold start)");
}

// The models are registered out of order on purpose: with equal scores and equal samples the id
// alone decides both the winner and the order of the fallbacks.
TEST(AdaptiveRoute, EqualScoresKeepIdOrder) {
  const auto registry = registry_of({{.id = "c", .source = kLocal},
                                     {.id = "a", .source = kLocal},
                                     {.id = "b", .source = kLocal}});
  RandomSource64 zeros = [] { return std::uint64_t{0}; };  // every sample ties
  const RoutingDecision d = adaptive_route(router(), "hello", registry, {}, RouteRequest{}, zeros);
  EXPECT_EQ(d.model_id, "a");
  EXPECT_EQ(d.fallbacks, (std::vector<std::string>{"b", "c"}));
}

// JSON has no NaN, so a quality that is not finite is written as null. The explicit_choice
// strategy is written as "explicit", and the fields left unset show their defaults.
TEST(RoutingDecisionJson, NonFiniteQualityAndExplicitStrategy) {
  RoutingDecision d;
  d.model_id = "m";
  d.model_name = "M";
  d.strategy = RoutingStrategy::explicit_choice;
  d.predicted_quality = std::numeric_limits<double>::quiet_NaN();
  d.fallbacks = {"x", "y"};
  d.context_length = 8192;
  d.needs_compaction = true;
  EXPECT_EQ(write_routing_decision_json(d),
            R"({"model_id":"m","model_name":"M","task":"generate","complexity":"simple",)"
            R"("reason":"","strategy":"explicit","predicted_quality":null,"fallbacks":["x","y"],)"
            R"("context_length":8192,"needs_compaction":true})");
}

// Both entries for "a" go, whatever their score. An id that is not in the list removes nothing,
// and the repeated "a" then stays, so duplicates among the others are the caller's concern.
TEST(CollectFallbackModelIds, DropsEveryChosenEntry) {
  const std::vector<ScoredCandidate> scored = {{"a", 1}, {"b", 1}, {"a", 0}, {"c", 0}};
  EXPECT_EQ(collect_fallback_model_ids(scored, "a"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(collect_fallback_model_ids(scored, "z").size(), 4u);
}

}  // namespace
}  // namespace kel::inference
