// Building an engine from a models directory, the model listings and removal, and the request
// helpers the generate road starts with.
#include "inference/engine/inference_engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/trace.h"
#include "core/user_environment.h"
#include "engine_home.h"
#include "inference/engine/request_helpers.h"
#include "inference/registry/statistics_files.h"

namespace kel::inference {
namespace {

using testing::EngineHome;

// The engine's own start-up events (the priors loader also reports each prior it sets).
std::vector<core::TraceCapture::Event> startup_events(const core::TraceCapture& capture) {
  // Order is kept, so the tests can check the sequence of events as well as their presence.
  std::vector<core::TraceCapture::Event> out;
  for (const auto& e : capture.events()) {
    // Without the message filter the length of the list would grow with the number of priors: the
    // three set in the first test would add three entries between the expected ones.
    if (e.level != core::TraceLevel::debug && e.message != "set benchmark quality prior") {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> messages_of(const std::vector<core::TraceCapture::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.message);
  return out;
}

// An absent name gives nullopt, which compares unequal to a value, so a missing field fails the
// expectation instead of reading something that is not there.
std::optional<core::TraceField::Value> field_of(const core::TraceCapture::Event& event,
                                                std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// Start-up reads the saved profiles first and then up to three priors files. The broken one is
// expected to be reported between the two good ones, so a file that cannot be parsed costs its own
// priors and does not end the loading.
TEST(NewInferenceEngine, LoadsProfilesThenPriorsSkippingAnUnreadableFile) {
  EngineHome home;
  formats::ModelProfile profile;
  profile.model_id = "acme/seen";
  profile.total_calls = 3;
  ASSERT_TRUE(save_outcome_profiles_file(home.models() / "outcome_profiles.json", {profile}));
  home.write(home.models() / "benchmark_priors.json",
             R"([{"model_id": "a", "overall_score": 0.5}, {"model_id": "b", "overall_score": 1}])");
  home.write(home.models().parent_path() / "benchmark_priors.json", "not json");
  // This path is made known through the environment variable alone, so prior "c" shows that the
  // variable was honoured.
  const auto third = home.home() / "elsewhere.json";
  home.write(third, R"([{"model_id": "c", "overall_score": 0.7}])");
  ::setenv("KEL_BENCHMARK_PRIORS_PATH", third.c_str(), 1);

  // The capture has to be open before the engine is built, because the events are emitted during
  // construction. Opening it after the files are written keeps the set-up out of the list.
  core::ScopedTraceCapture capture;
  auto engine = new_inference_engine(home.config());
  ::unsetenv("KEL_BENCHMARK_PRIORS_PATH");

  const auto events = startup_events(capture);
  EXPECT_EQ(messages_of(events),
            (std::vector<std::string>{
                "loaded persisted model profiles", "loaded benchmark quality priors",
                "failed to load benchmark priors", "loaded benchmark quality priors",
                "applied benchmark priors to cold-start routing"}));
  // The comparison above does not stop the test when it fails, so the size is asserted before
  // events are reached by index.
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.target, "kel_inference") << e.message;
  EXPECT_EQ(field_of(events[0], "loaded"), core::TraceField::Value(std::uint64_t{1}));
  // The total adds up the readable files: two priors from the models directory and one from the
  // variable's file, 2 + 0 + 1 = 3.
  EXPECT_EQ(field_of(events.back(), "loaded"), core::TraceField::Value(std::uint64_t{3}));
  const auto& profiles = engine->outcomes->tracker.profiles;
  // One id comes from the saved profiles and three from priors, so a prior creates a tracker entry
  // for a model without recorded calls.
  for (const char* id : {"acme/seen", "a", "b", "c"}) EXPECT_TRUE(profiles.contains(id)) << id;
  // Building the engine loads no generation model.
  EXPECT_FALSE(async::block_on(engine->generation_backend->loaded()).value());
}

TEST(NewInferenceEngine, FreshMachineHasAnEmptyTrackerAndNoEvents) {
  EngineHome home;
  core::ScopedTraceCapture capture;
  auto engine = new_inference_engine(home.config());
  // The raw capture is checked here, not the filtered list, so even a debug event would fail the
  // test.
  EXPECT_TRUE(capture.events().empty());
  EXPECT_TRUE(engine->outcomes->tracker.profiles.empty());
  EXPECT_EQ(engine->local_models.specs.size(), 6u);
  EXPECT_EQ(engine->registry.models_dir, home.models());
}

TEST(DefaultInferenceConfig, FollowsHomeAndNeverFallsBackToTheWorkingDirectory) {
  EngineHome home;
  InferenceConfig with_home = default_inference_config();
  EXPECT_EQ(with_home.models_dir, home.models());
  EXPECT_EQ(with_home.recommended_local_model, "Qwen3-4B");
  EXPECT_EQ(with_home.generation_model, "Qwen3-0.6B");
  EXPECT_EQ(with_home.embedding_model, "Qwen3-Embedding-0.6B");
  EXPECT_FALSE(with_home.preferred_generation_model || with_home.device);

  ::unsetenv("HOME");
  // With HOME unset the path must still come from the home directory lookup. A relative result
  // would put the models under whatever directory the process was started in.
  InferenceConfig without_home = default_inference_config();
  EXPECT_TRUE(without_home.models_dir.is_absolute()) << without_home.models_dir;
  EXPECT_EQ(without_home.models_dir, core::home_directory() / ".kel" / "models");
}

// One model has a tokenizer but no weights, another has weights but no tokenizer, and just the
// second counts as downloaded. Its weights are the single byte "x", so the file's presence decides
// and not its content.
TEST(ListLocalModels, DownloadedFollowsTheWeightsFileOnly) {
  EngineHome home;
  home.write(home.models() / "Qwen3-0.6B" / "tokenizer.json", "{}");
  home.write(home.models() / "Qwen3-4B" / "model.gguf", "x");
  auto engine = new_inference_engine(home.config());
  auto infos = list_local_models(*engine);
  ASSERT_EQ(infos.size(), 6u);
  EXPECT_EQ(infos[0].name, "Qwen3-Embedding-0.6B");
  for (const auto& info : infos) EXPECT_EQ(info.downloaded, info.name == "Qwen3-4B") << info.name;
  // The published file name differs from the local one, which is "model.gguf" for the same model.
  EXPECT_EQ(infos[3].hf_filename, "Qwen3-4B-Q4_K_M.gguf");
}

// The remote source is left without an endpoint, since the tests that use this schema do not send
// a request to it.
formats::ModelSchema named(std::string id, std::string name) {
  formats::ModelSchema schema;
  schema.id = std::move(id);
  schema.name = std::move(name);
  schema.source = formats::RemoteApiSource{};
  return schema;
}

TEST(ListModelsUnified, SortsIdsAsBytes) {
  EngineHome home;
  auto engine = new_inference_engine(home.config());
  register_model_schema(engine->registry, named("Zeta/upper:latest", "zeta"));
  auto summaries = list_models_unified(*engine);
  ASSERT_EQ(summaries.size(), engine->registry.entries.size());
  // 'Z' is byte 0x5A and lower-case letters start at 0x61, so this id comes first. An ordering
  // that ignored case would move it towards the end.
  EXPECT_EQ(summaries.front().id, "Zeta/upper:latest");
  EXPECT_TRUE(std::ranges::is_sorted(summaries, {}, &formats::ModelSummary::id));
}

TEST(RemoveModel, DeletesOnlyTheRegisteredNamesDirectory) {
  EngineHome home;
  auto engine = new_inference_engine(home.config());
  register_model_schema(engine->registry, named("acme/remote:latest", "Remote-Model"));
  // Removal builds the directory from the name, not the id, so this harmless id carries a name
  // that would lead out of the models directory and has to be refused.
  register_model_schema(engine->registry, named("acme/escape:latest", "../outside"));
  home.write(home.models() / "Qwen3-4B" / "model.gguf", "x");
  home.write(home.models() / "Remote-Model" / "notes", "x");
  const auto target = home.home() / "precious";
  home.write(target / "keep", "x");
  std::filesystem::create_directory_symlink(target, home.models() / "Qwen3-8B");

  struct Case {
    std::string given;
    std::string error;  // empty: success
  };
  for (const Case& c : std::vector<Case>{
           {"qwen3-4b", ""},
           {"acme/remote:latest", ""},
           {"Qwen3-1.7B", ""},  // never downloaded
           {"QWEN3-8B", ""},    // a link: removed, not followed
           {"no-such-model", "model not found: no-such-model"},
           {"acme/escape:latest", "inference failed: invalid model name: ../outside"}}) {
    auto removed = remove_model(*engine, c.given);
    EXPECT_EQ(removed ? std::string() : removed.error().display(), c.error) << c.given;
  }
  EXPECT_FALSE(std::filesystem::exists(home.models() / "Qwen3-4B"));
  EXPECT_FALSE(std::filesystem::exists(home.models() / "Remote-Model"));
  // is_symlink looks at the link itself, while exists would follow it and answer for the target.
  EXPECT_FALSE(std::filesystem::is_symlink(home.models() / "Qwen3-8B"));
  // A recursive delete that went through the link would have taken this file.
  EXPECT_TRUE(std::filesystem::exists(target / "keep"));
  for (const auto& info : list_local_models(*engine)) EXPECT_FALSE(info.downloaded) << info.name;
  // Removal concerns the files; the registry entry stays and can still be looked up.
  EXPECT_NE(get_model_by_id(engine->registry, "acme/remote:latest"), nullptr);
}

// Each part that is present counts its bytes divided by four, rounded down, but at least 1. In the
// last case the prompt gives 10 / 4 = 2, the context 2 / 4 = 0 raised to 1, and the tools 40 / 4 =
// 10, together 13.
TEST(EstimatePromptTokens, CountsBytesOverFourWithAFloorPerPart) {
  struct Case {
    std::size_t prompt_bytes;
    std::optional<std::size_t> context_bytes;
    std::optional<std::vector<json::Value>> tools;
    std::uint64_t expected;
  };
  const json::Value tool = json::Value::parse(R"({"function":{"name":"abcdefghijklmn"}})");
  // The last case relies on this size, which is that of the whole serialized array with its
  // brackets.
  ASSERT_EQ(json::Value(std::vector<json::Value>{tool}).dump().size(), 40u);
  for (const Case& c : std::vector<Case>{{3, {}, {}, 1},
                                         {4000, {}, {}, 1000},
                                         {0, {}, {}, 1},
                                         {8, 0, {}, 3},
                                         {8, {}, std::vector<json::Value>{}, 3},
                                         {10, 2, std::vector<json::Value>{tool}, 13}}) {
    formats::GenerateRequest request;
    request.prompt.assign(c.prompt_bytes, 'p');
    // An absent context adds nothing, while an empty one still adds the floor of 1: 8 prompt bytes
    // give 2, and the empty context makes it 3. An empty tool list, "[]", does the same.
    if (c.context_bytes) request.context = std::string(*c.context_bytes, 'c');
    request.tools = c.tools;
    EXPECT_EQ(estimate_prompt_tokens(request), c.expected) << c.prompt_bytes;
  }
}

TEST(RequestHasImageInput, ImagesOrAMultimodalMessage) {
  formats::GenerateRequest request;
  EXPECT_FALSE(request_has_image_input(request));
  // A list that is present but empty is not image input.
  request.images = std::vector<formats::ContentBlock>{};
  request.messages = std::vector<formats::Message>{formats::UserMessage{"hi"}};
  EXPECT_FALSE(request_has_image_input(request));
  // The message has no parts yet already counts, so its type decides, not its content.
  request.messages->push_back(formats::UserMultimodalMessage{});
  EXPECT_TRUE(request_has_image_input(request));
  // Clearing the messages leaves the image list as the sole reason for the last answer.
  request.messages.reset();
  request.images->push_back(formats::ContentBlock{});
  EXPECT_TRUE(request_has_image_input(request));
}

// The text stays empty for the caller to fill in, and "wav" is the one preset. The joined
// condition fails as soon as one of the optional fields holds a value.
TEST(DefaultSynthesizeRequest, WavWithEverythingElseUnset) {
  formats::SynthesizeRequest request = default_synthesize_request();
  EXPECT_TRUE(request.text.empty());
  EXPECT_EQ(request.format, "wav");
  EXPECT_FALSE(request.model || request.voice || request.language || request.speed ||
               request.output_path || request.reference_audio_path || request.reference_text ||
               request.voice_instruction || request.strict_capabilities);
}

}  // namespace
}  // namespace kel::inference
