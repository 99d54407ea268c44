// The routing decision for a prompt, with and without the preferred-model override, and the
// outcome statistics as model_stats copies them.
#include "inference/engine/inference_engine.h"

#include <gtest/gtest.h>

#include "engine_home.h"
#include "inference/engine/generate_road.h"
#include "inference/routing/task_complexity.h"

namespace kel::inference {
namespace {

using testing::EngineHome;

// Asks the engine which model a prompt would go to and reads back its outcome statistics, without
// generating anything. The preferred model is part of the configuration an engine is built from,
// so each variant gets its own engine, with Acme-M registered and a context length of 1234 that is
// easy to recognise in a decision. The statistics test writes profiles straight into the tracker
// and compares them with the copies that come back.
EngineHandle engine_with(EngineHome& home, std::optional<std::string> preferred) {
  auto config = home.config();
  config.preferred_generation_model = std::move(preferred);
  auto engine = new_inference_engine(std::move(config));
  formats::ModelSchema schema;
  schema.id = "acme/m:1";
  schema.name = "Acme-M";
  schema.context_length = 1234;
  register_model_schema(engine->registry, std::move(schema));
  return engine;
}

RoutingDecision route(const EngineHandle& engine, std::string prompt) {
  return std::move(async::block_on(route_model(engine, std::move(prompt))).value());
}

TEST(RouteModel, WithoutAnOverrideTheRouterDecides) {
  EngineHome home;
  auto engine = engine_with(home, std::nullopt);
  const RoutingDecision decision = route(engine, "write a python function that sorts a list");
  // The router's own choice is not fixed here, only that it is not marked as an override and names
  // a registered model.
  EXPECT_NE(decision.reason, kPreferredModelOverrideReason);
  EXPECT_NE(decision.strategy, formats::RoutingStrategy::explicit_choice);
  EXPECT_NE(find_registered_model(engine->registry, decision.model_id), nullptr);
}

TEST(RouteModel, TheOverrideKeepsTheConfiguredTextAndTakesOnlyTheContextLength) {
  EngineHome home;
  struct Case {
    std::string preferred;
    std::uint64_t context_length;
  };
  const std::string long_prompt(100000, 'a');  // far beyond 1234 tokens: still no compaction
  // The cases are an exact id, a name in another case and an unknown model. The first two find
  // Acme-M and take over its 1234; the third finds nothing, so the length is 0, yet the decision
  // still stands.
  for (const Case& c : std::vector<Case>{{"acme/m:1", 1234}, {"ACME-m", 1234}, {"nope", 0}}) {
    auto engine = engine_with(home, c.preferred);
    const RoutingDecision d = route(engine, long_prompt);
    // "ACME-m" comes back as written, for id and name alike, and is not replaced by the registered
    // "acme/m:1".
    EXPECT_EQ(d.model_id, c.preferred);
    EXPECT_EQ(d.model_name, c.preferred);
    EXPECT_EQ(d.context_length, c.context_length) << c.preferred;
    EXPECT_FALSE(d.needs_compaction);
    // The override skips the choice of model but not the classification of the prompt.
    EXPECT_EQ(d.complexity, classify_task_complexity(long_prompt));
  }
  EXPECT_EQ(
      write_routing_decision_json(route(engine_with(home, "nope"), "hi")),
      R"({"model_id":"nope","model_name":"nope","task":"generate","complexity":"simple",)"
      R"("reason":"preferred generation model override","strategy":"explicit",)"
      R"("predicted_quality":0.5,"fallbacks":[],"context_length":0,"needs_compaction":false})");
}

TEST(ModelStats, CopiesEveryProfileWithQualityPerThousandTokensRecomputed) {
  EngineHome home;
  auto engine = engine_with(home, std::nullopt);
  EXPECT_TRUE(async::block_on(model_stats(engine)).value().empty());

  // A reference into the live tracker, so the profiles inserted below are the ones model_stats
  // sees.
  auto& profiles = engine->outcomes->tracker.profiles;
  formats::ModelProfile used = new_model_profile("used");
  used.total_input_tokens = 500;
  used.total_output_tokens = 1500;
  used.ema_quality = 0.8;
  used.quality_per_1k_tokens = 99;  // stale: never read
  used.total_calls = 3;
  profiles.insert_or_assign("used", used);
  formats::ModelProfile idle = new_model_profile("idle");
  idle.ema_quality = 0.9;
  idle.quality_per_1k_tokens = 99;
  profiles.insert_or_assign("idle", idle);

  const auto stats = async::block_on(model_stats(engine)).value();
  ASSERT_EQ(stats.size(), 2u);
  for (const formats::ModelProfile& p : stats) {
    // For "used", 500 + 1500 = 2000 tokens make 0.8 / 2 = 0.4. "idle" has a quality but no tokens,
    // and gets 0.0 where a plain division would have none to divide by.
    EXPECT_DOUBLE_EQ(p.quality_per_1k_tokens, p.model_id == "used" ? 0.4 : 0.0) << p.model_id;
  }
  // The stale 99 is still in the tracker, so the recomputed figure went into the copy alone.
  EXPECT_EQ(profiles.at("used").quality_per_1k_tokens, 99) << "the tracker is only read";
}

}  // namespace
}  // namespace kel::inference
