// Candidate models by capability: explicit names (id before name), the speech rank with its
// settings, the size order of image and video candidates, their errors, and the registry filter
// that both build on.
#include "inference/engine/capability_choice.h"

#include <gtest/gtest.h>

#include "engine_home.h"

namespace kel::inference {
namespace {

using formats::ModelCapability;
using formats::ModelSchema;
using testing::EngineHome;

// Fields not listed here keep their defaults, so latency, cost per token, tags and provider are
// set by the tests that need them.
ModelSchema model(std::string id, std::string name, formats::ModelSource source,
                  std::vector<ModelCapability> capabilities, bool available = true,
                  std::optional<std::uint64_t> size_mb = std::nullopt) {
  ModelSchema m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.source = std::move(source);
  m.capabilities = std::move(capabilities);
  m.available = available;
  m.cost.size_mb = size_mb;
  return m;
}

// For candidate choice, kLocal and kMlx count as local kinds. The remote API, proprietary and
// Ollama sources do not, as the image and speech tests below show.
const formats::LocalSource kLocal;
const formats::RemoteApiSource kRemote;
const formats::ProprietarySource kProprietary;
const formats::OllamaSource kOllama;
const formats::MlxSource kMlx;
constexpr ModelCapability kTts = ModelCapability::text_to_speech;
constexpr ModelCapability kImage = ModelCapability::image_generation;

// An engine whose registry holds exactly `models`.
struct Choice {
  // Declared before the engine because the engine's initialiser uses its config. Members are
  // destroyed in reverse order, so the home also outlives the engine.
  EngineHome home;
  EngineHandle engine = new_inference_engine(home.config());

  explicit Choice(std::vector<ModelSchema> models) {
    // Drops the entries a new engine starts with, which would otherwise appear among the
    // candidates.
    engine->registry.entries.clear();
    for (ModelSchema& m : models) {
      const bool available = m.available;  // as the test says, not as the files would
      // Copied before the schema is moved into the registry, since the id is still needed to find
      // the entry afterwards.
      std::string id = m.id;
      register_model_schema(engine->registry, std::move(m));
      engine->registry.entries.at(id).available = available;
    }
  }
};

std::vector<std::string> names(const ModelChoice& choice) {
  std::vector<std::string> out;
  for (const ModelSchema& m : choice.value()) out.push_back(m.name);
  return out;
}

// An unexpected success gives "ok", which then fails the comparison with the expected message.
std::string error_of(const ModelChoice& choice) {
  return choice ? "ok" : choice.error().display();
}

TEST(CapabilityChoice, AnExplicitTextIsAnIdFirstThenANameAndIsTheOnlyCandidate) {
  // The id of the second model equals the name of the first except for case. "alpha" matches that
  // id exactly and gives Beta. "ALPHA" matches no id, because ids are compared with case, and then
  // finds the name Alpha, because names are not.
  Choice c({model("m-1", "Alpha", kLocal, {kTts, kImage}),
            model("alpha", "Beta", kRemote, {kTts, kImage}, false)});
  for (auto choose : {select_model_for_capability, resolve_model_for_capability}) {
    EXPECT_EQ(names(choose(*c.engine, kTts, "alpha")), std::vector<std::string>{"Beta"});
    EXPECT_EQ(names(choose(*c.engine, kTts, "ALPHA")), std::vector<std::string>{"Alpha"});
    // Neither availability nor the source kind is checked for a named model.
    EXPECT_EQ(names(choose(*c.engine, kImage, "alpha")), std::vector<std::string>{"Beta"});
    // The text is not trimmed: a trailing blank makes it a different name, and the message repeats
    // it unchanged.
    EXPECT_EQ(error_of(choose(*c.engine, kTts, "Alpha ")), "model not found: Alpha ");
  }
  Choice empty({});
  EXPECT_EQ(error_of(resolve_model_for_capability(*empty.engine, kImage, "m-1")),
            "model not found: m-1");
}

TEST(CapabilityChoice, CatalogueNamesInAnyCaseAndTheRegisteredNameInMessages) {
  // Uses the engine's own starting registry instead of a Choice, so the names come from the
  // built-in catalogue.
  EngineHome home;
  auto engine = new_inference_engine(home.config());
  EXPECT_EQ(names(select_model_for_capability(*engine, kTts, "KOKORO-82M-6BIT")),
            std::vector<std::string>{"Kokoro-82M-6bit"});
  EXPECT_EQ(error_of(select_model_for_capability(*engine, kTts, "KOKORO-82M-6BIT ")),
            "model not found: KOKORO-82M-6BIT ");
  // A model that is found but lacks the capability is named by its registered spelling, not by the
  // caller's. A model that is not found is echoed as typed.
  EXPECT_EQ(error_of(select_model_for_capability(*engine, ModelCapability::speech_to_text,
                                                 "kokoro-82m-6bit")),
            "inference failed: model Kokoro-82M-6bit does not support SpeechToText");
}

TEST(CapabilityChoice, ImageCandidatesAreLocalKindsAvailableFirstThenSmallestFirst) {
  // Cloud and ollama would win on size with 1 MB but are dropped as non-local. Availability is
  // compared before size, so offline comes last despite its 100 MB. A missing size sorts as the
  // smallest, which puts unsized before mid at 2000 and big at 8000.
  Choice c({model("big", "big", kLocal, {kImage}, true, 8000),
            model("mid", "mid", kMlx, {kImage}, true, 2000),
            model("unsized", "unsized", kLocal, {kImage}, true),
            model("offline", "offline", kLocal, {kImage}, false, 100),
            model("cloud", "cloud", kRemote, {kImage}, true, 1),
            model("ollama", "ollama", kOllama, {kImage}, true, 1)});
  EXPECT_EQ(names(resolve_model_for_capability(*c.engine, kImage, std::nullopt)),
            (std::vector<std::string>{"unsized", "mid", "big", "offline"}));
  // With no local kind left the image choice fails. It does not fall back to remote models, unlike
  // the speech choice further down.
  Choice remote_only({model("cloud", "cloud", kRemote, {kImage})});
  EXPECT_EQ(error_of(resolve_model_for_capability(*remote_only.engine, kImage, std::nullopt)),
            "inference failed: no models registered for capability ImageGeneration");
}

// Listed in an order that none of the expected rankings has, so a pass cannot come from keeping
// the given order. Cloud-TTS is unavailable and still takes part in the ranking.
std::vector<ModelSchema> speech_models() {
  return {model("k6", "Kokoro-82M-6bit", kMlx, {kTts}),
          model("kb", "Kokoro-82M-bf16", kMlx, {kTts}),
          model("q", "Qwen3-TTS-12Hz-1.7B-Base-5bit", kMlx, {kTts}),
          model("cloud", "Cloud-TTS", kProprietary, {kTts}, false)};
}

TEST(CapabilityChoice, SpeechCandidatesFollowTheRankAndTheSpeechSettings) {
  Choice c(speech_models());
  // Captures the engine holder by reference, so each call sees the settings as changed so far. The
  // changes below add up and their order matters.
  auto select = [&] { return names(select_model_for_capability(*c.engine, kTts, std::nullopt)); };
  EXPECT_EQ(select(), (std::vector<std::string>{"Cloud-TTS", "Qwen3-TTS-12Hz-1.7B-Base-5bit",
                                                "Kokoro-82M-bf16", "Kokoro-82M-6bit"}));
  c.engine->speech.prefer_local_speech = true;
  EXPECT_EQ(select(), (std::vector<std::string>{"Qwen3-TTS-12Hz-1.7B-Base-5bit", "Kokoro-82M-bf16",
                                                "Kokoro-82M-6bit", "Cloud-TTS"}));
  c.engine->speech.local_tts_model = "Kokoro-82M-6bit";  // the favourite before the built-in rank
  EXPECT_EQ(select().front(), "Kokoro-82M-6bit");
  // The favourite set above is still in force. Cloud-TTS now disappears completely, and the two
  // other local models follow the favourite in their built-in order.
  c.engine->speech.prefer_local_speech = false;
  c.engine->speech.allow_remote_speech = false;
  EXPECT_EQ(select(), (std::vector<std::string>{"Kokoro-82M-6bit", "Qwen3-TTS-12Hz-1.7B-Base-5bit",
                                                "Kokoro-82M-bf16"}));

  Choice remote({model("cloud", "Cloud-TTS", kProprietary, {kTts}, false),
                 model("ol", "Ollama-TTS", kOllama, {kTts})});
  remote.engine->speech.allow_remote_speech = false;  // no local kind: every candidate stays
  EXPECT_EQ(names(select_model_for_capability(*remote.engine, kTts, std::nullopt)),
            (std::vector<std::string>{"Cloud-TTS", "Ollama-TTS"}));
  // The local preference must not move an Ollama model: its source class is 1 with either setting.
  for (bool prefer_local : {false, true}) {
    remote.engine->speech.prefer_local_speech = prefer_local;
    EXPECT_EQ(speech_rank_key(*remote.engine, kTts, model("ol", "o", kOllama, {kTts})).source_class,
              1u);
  }
}

TEST(CapabilityChoice, SpeechTiesFallToLatencyThenSizeWithUnsetFiguresLast) {
  // Latency is compared first, so "a" wins with 100 ms although it is the largest at 900 MB. The
  // other three have no latency and go by size: 10, 50, then unset. A missing size is last here,
  // while for images it is first.
  auto timed = model("timed", "a", kLocal, {kTts}, true, 900);
  timed.performance.latency_p50_ms = 100;
  Choice c({model("untimed", "b", kLocal, {kTts}, true, 10), timed,
            model("small", "c", kLocal, {kTts}, true, 50), model("unsized", "d", kLocal, {kTts})});
  EXPECT_EQ(names(select_model_for_capability(*c.engine, kTts, std::nullopt)),
            (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ModelFilter, EveryTestOfTheFilterAndLimitsPassModelsWithoutTheFigure) {
  // This subject has each figure the filter can test and is marked unavailable. `remote` has a
  // size but no latency, and `unsized` has neither.
  auto local = model("l", "l", kLocal, {kTts}, false, 500);
  local.performance.latency_p50_ms = 100;
  local.cost.output_per_mtok = 2.0;
  local.tags = {"mlx", "tts"};
  local.provider = "acme";
  auto remote = model("r", "r", kRemote, {kTts}, true, 500);
  auto unsized = model("u", "u", kLocal, {kTts});
  struct Case {
    std::string what;
    ModelFilter filter;
    const ModelSchema* subject;
    bool passes;
  };
  // Each row starts from an empty filter and sets one field, so its result depends on that field
  // alone.
  auto with = [](auto set) {
    ModelFilter f;
    set(f);
    return f;
  };
  // Limits are inclusive: 500 MB passes a limit of 500, and a cost of 2.0 passes 2.0. The size
  // limit does not apply to the remote model, whose 500 MB passes a limit of 1. All listed
  // capabilities are needed, the order of tags is irrelevant, and tags and provider are compared
  // with case.
  const std::vector<Case> cases = {
      {"capability", with([](ModelFilter& f) { f.capabilities = {kTts}; }), &local, true},
      {"missing capability", with([](ModelFilter& f) {
         f.capabilities = {kTts, ModelCapability::vision};
       }),
       &local, false},
      {"size over", with([](ModelFilter& f) { f.max_size_mb = 400; }), &local, false},
      {"size within", with([](ModelFilter& f) { f.max_size_mb = 500; }), &local, true},
      {"no size", with([](ModelFilter& f) { f.max_size_mb = 1; }), &unsized, true},
      {"remote size", with([](ModelFilter& f) { f.max_size_mb = 1; }), &remote, true},
      {"latency over", with([](ModelFilter& f) { f.max_latency_ms = 99; }), &local, false},
      {"no latency", with([](ModelFilter& f) { f.max_latency_ms = 1; }), &remote, true},
      {"cost over", with([](ModelFilter& f) { f.max_cost_per_mtok = 1.5; }), &local, false},
      {"cost within", with([](ModelFilter& f) { f.max_cost_per_mtok = 2.0; }), &local, true},
      {"tags", with([](ModelFilter& f) {
         f.tags = {"tts", "mlx"};
       }),
       &local, true},
      {"tag case", with([](ModelFilter& f) { f.tags = {"MLX"}; }), &local, false},
      {"provider", with([](ModelFilter& f) { f.provider = "acme"; }), &local, true},
      {"provider case", with([](ModelFilter& f) { f.provider = "Acme"; }), &local, false},
      {"local only", with([](ModelFilter& f) { f.local_only = true; }), &local, true},
      {"local only, remote", with([](ModelFilter& f) { f.local_only = true; }), &remote, false},
      {"available only", with([](ModelFilter& f) { f.available_only = true; }), &local, false},
  };
  for (const Case& c : cases) {
    // A new registry with a single copied model turns the count into a yes or no. Choice also puts
    // back the unavailable flag, which the "available only" row relies on.
    Choice one({*c.subject});
    EXPECT_EQ(collect_models_matching_filter(one.engine->registry, c.filter).size(),
              c.passes ? 1u : 0u)
        << c.what;
  }
}

}  // namespace
}  // namespace kel::inference
