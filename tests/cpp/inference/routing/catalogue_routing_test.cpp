// Routing over the real built-in catalogue with every model available: whatever the prompt,
// the decision names available models that carry what the request needs.
#include <gtest/gtest.h>

#include <algorithm>

#include "inference/registry/builtin_catalogue.h"
#include "inference/routing/adaptive_router.h"
#include "inference/routing/task_complexity.h"
#include "sandbox_home.h"

namespace kel::inference {
namespace {

using formats::ModelCapability;
using formats::ModelSchema;
using testing::SandboxHome;

// Sets every key variable the catalogue names and lays down every local model file.
void make_everything_available(SandboxHome& home) {
  // Set by hand because the loop below only fills in variables that remote and proprietary sources
  // name.
  home.set("VLLM_MLX_ENDPOINT", "http://127.0.0.1:9");
  for (const ModelSchema& model : builtin_model_catalogue()) {
    if (auto* remote = std::get_if<formats::RemoteApiSource>(&model.source)) {
      home.set(remote->api_key_env, "k");
      // A remote source can list several key variables besides its main one. All of them get a
      // value, so it does not matter which one is consulted.
      for (const std::string& name : remote->api_key_envs) home.set(name, "k");
    } else if (auto* proprietary = std::get_if<formats::ProprietarySource>(&model.source)) {
      // The auth field is a variant and get_if gives null for the alternatives it does not hold,
      // so a model with another kind of auth sets nothing here.
      if (auto* key = std::get_if<formats::ApiKeyEnv>(&proprietary->auth))
        home.set(key->env_var, "k");
      if (auto* bearer = std::get_if<formats::BearerTokenEnv>(&proprietary->auth)) {
        home.set(bearer->env_var, "k");
      }
    }
    // Both files are written for every model whatever its source, which spares a check on the kind
    // of source.
    SandboxHome::write(home.models_dir() / model.name / "model.gguf");
    SandboxHome::write(home.models_dir() / model.name / "config.json", "{}");
  }
}

std::string fenced(std::string_view tag, std::string_view code) {
  return "Review this:\n```" + std::string(tag) + "\n" + std::string(code) + "\n```\n";
}

// Builds 30 characters plus 700 times 5, which is 3530 in all, to cover a prompt far longer than
// the others.
std::string long_prompt() {
  std::string text = "Summarise the following notes.";
  for (int i = 0; i < 700; ++i) text += " note";
  return text;
}

// Crosses 10 prompts with 6 flag sets, so 60 decisions are checked against the same registry and
// an empty history.
TEST(CatalogueRouting, DecisionsNameCapableAvailableModels) {
  SandboxHome home;
  make_everything_available(home);
  // The variables and files must be in place before this call, because the registry is const
  // afterwards and the availability checked below is what loading found.
  const UnifiedRegistry registry = load_unified_registry(home.models_dir());
  // Pins the catalogue size, so adding or removing a built-in model means changing this number
  // too.
  ASSERT_EQ(registry.entries.size(), 39u);

  const std::string prompts[] = {
      "hi",
      "Tell me a short story about a lighthouse keeper who finds a message in a bottle and "
      "decides to answer it, describing the sea and the seasons as they pass by slowly",
      fenced("rust", "pub fn add(a: i32, b: i32) -> i32 { a + b }"),
      fenced("python", "def area(r):\n    return 3.14 * r * r"),
      fenced("tsx", "export function Card() { return <div>hi</div>; }"),
      fenced("javascript", "function sum(xs) { return xs.reduce((a, b) => a + b, 0); }"),
      fenced("go", "package main\n\nfunc Double(x int) int { return 2 * x }"),
      "1. rename the module 2. update the imports 3. run the tests",
      "Explain why the design trades latency for throughput",
      long_prompt(),
  };
  struct Flags {
    bool tools, image;
    std::uint64_t tokens;
    formats::RoutingWorkload workload;
  } flag_sets[] = {
      {false, false, 0, formats::RoutingWorkload::interactive},
      {true, false, 0, formats::RoutingWorkload::interactive},
      {false, true, 0, formats::RoutingWorkload::interactive},
      {false, false, 150000, formats::RoutingWorkload::interactive},
      {true, false, 2000, formats::RoutingWorkload::batch},
      {false, false, 0, formats::RoutingWorkload::background},
  };
  const AdaptiveRouter router = adaptive_router_new(detect_hardware_profile());
  const OutcomeTracker tracker;
  for (const std::string& prompt : prompts) {
    for (const Flags& f : flag_sets) {
      // The seed depends only on the prompt and the token count, so a failing combination draws
      // the same values on the next run.
      SplitMix64 source(tokens_estimate(prompt) + f.tokens);
      const RouteRequest request{f.tools, f.image, f.tokens, f.workload};
      const RoutingDecision d =
          adaptive_route(router, prompt, registry, tracker, request, std::ref(source));
      // Uses the complexity the decision itself reports, so the models are held to the needs the
      // router saw.
      std::vector<ModelCapability> required =
          request_capabilities(d.complexity, prompt, f.image, f.tools);
      std::erase(required, ModelCapability::multi_tool_call);  // dropped when nobody has it
      SCOPED_TRACE(d.reason);
      EXPECT_EQ(d.reason.find("cold start"), std::string::npos);
      // Starts at infinity so that the first ranked fallback passes whatever its score.
      double previous = std::numeric_limits<double>::infinity();
      std::vector<std::string> named = {d.model_id};
      named.insert(named.end(), d.fallbacks.begin(), d.fallbacks.end());
      for (const std::string& id : named) {
        const ModelSchema* model = get_model_by_id(registry, id);
        // Must stop the test here, since the pointer is dereferenced below.
        ASSERT_NE(model, nullptr) << id;
        EXPECT_TRUE(model->available) << id;
        EXPECT_TRUE(declares_all(*model, required)) << id;
        // The chosen model skips the order check and leaves the bound alone, so a fallback may
        // score higher than it.
        if (id == d.model_id) continue;
        // With 150000 tokens, a context of 131072 is too small unless the decision asks for
        // compaction. A context length of 0 never counts as too small.
        const bool too_small = f.tokens > 0 && model->context_length > 0 &&
                               model->context_length < f.tokens && !d.needs_compaction;
        if (too_small) {
          previous = -std::numeric_limits<double>::infinity();  // appended after the ranked ones
          continue;
        }
        // Rebuilds the ranking score from the public functions. Fallbacks must not rise in score,
        // but ties are allowed. Once a too small model has lowered the bound to minus infinity, a
        // model that fits with a finite score fails here.
        const double score = score_candidate(router, *model, d.task, tracker, f.workload) +
                             context_fit_bonus(model->context_length, f.tokens);
        EXPECT_LE(score, previous) << id;
        previous = score;
      }
      // The list already starts with the chosen model, so a count of 1 means that it is not
      // repeated among the fallbacks.
      EXPECT_EQ(std::count(named.begin(), named.end(), d.model_id), 1);
    }
  }
}

}  // namespace
}  // namespace kel::inference
