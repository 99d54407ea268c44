// The inference tool dispatch: unknown names and unreadable parameters before anything runs, the
// exact values of "infer" (against a loopback provider), "embed" and "classify" (on tiny local
// models), the image and video tools that always fail after their candidate lookup, and
// proposals whose inference and speech actions run on an engine attached to the executor.
#include "inference/tools/inference_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>

#include "core/http/loopback_server.h"
#include "engine/engine_test_support.h"
#include "engine_home.h"
#include "inference/engine/inference_engine.h"
#include "inference/speech/speech_fixture.h"
#include "inference/tools/executor_port_inference_tools.h"
#include "tiny_local_models.h"

namespace kel::inference {
namespace {

using http::testing::LoopbackServer;
using http::testing::response;
using http::testing::ServerConnection;
using http::testing::ServerRequest;
using testing::EngineHome;

// The schemas carry this variable's name rather than the key itself, so the variable must be set
// while their models are called.
constexpr const char* kKeyVar = "KEL_TEST_TOOLS_KEY";

// "/usage" answers with usage, "/calls" with a tool call, anything else with the text alone.
class ToolProvider {
 public:
  ToolProvider()
      : server_([](ServerConnection& c, const ServerRequest& r) {
          std::string body = R"({"choices":[{"message":{"content":"plain"}}]})";
          // The path given to model() begins the request target, so a prefix test picks the answer
          // whatever the client appends to it.
          if (r.target.starts_with("/usage")) {
            body = R"({"choices":[{"message":{"content":"counted"}}],)"
                   R"("usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})";
          } else if (r.target.starts_with("/calls")) {
            // As in the chat completions format, the arguments arrive as a string that itself
            // contains JSON. The tool's result is expected to hold them as the parsed object
            // {"x":1}.
            body = R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"c1",)"
                   R"("type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]}}]})";
          }
          c.send(response(200, body, "Content-Type: application/json\r\n"));
        }) {
    ::setenv(kKeyVar, "sk-tools", 1);
  }
  // The key goes away with the provider, so a provider has to outlive the calls to its models. Two
  // at once would share the variable, and the first to be destroyed would take it from the other.
  ~ToolProvider() { ::unsetenv(kKeyVar); }

  // Id and name are the same, so "model_used" reads alike whichever of them is reported; `path`
  // selects the canned answer.
  formats::ModelSchema model(std::string id, std::string path) {
    formats::ModelSchema schema;
    schema.id = id;
    schema.name = id;
    formats::RemoteApiSource api;
    api.endpoint = server_.url(path);
    api.api_key_env = kKeyVar;
    schema.source = api;
    return schema;
  }
  // Returns a copy, so a test can inspect what was sent without holding on to the server's own
  // list.
  std::vector<ServerRequest> requests() const { return server_.requests(); }

 private:
  LoopbackServer server_;
};

// Blocks until the tool has finished, which keeps the referenced `parameters` alive for the whole
// call. The value() here unwraps the blocking call's own result; a failure of the tool stays
// inside the returned outcome for the test to examine.
ToolOutcome run(const EngineHandle& engine, std::string tool, const json::Value& parameters) {
  return std::move(
      async::block_on(execute_inference_tool(engine, std::move(tool), parameters)).value());
}

// A success becomes "ok", so a case that expected an error shows a readable mismatch instead of
// asking a success for its error.
std::string error_of(const ToolOutcome& outcome) {
  return outcome ? "ok" : outcome.error().display();
}

// The text must be valid JSON, because the parse result is unwrapped without a check.
json::Value parse(std::string_view text) {
  return json::parse_value(text).value();
}

TEST(InferenceTools, UnknownNamesAndUnreadableParametersStopBeforeAnythingRuns) {
  EngineHome home;
  auto engine = new_inference_engine(home.config());
  // Names match exactly: a capital letter or a hyphen in place of an underscore makes them
  // unknown. The number 5 would be unreadable as parameters too, so getting the name error shows
  // that the name is looked at first. "infer.grounded" is unknown to this dispatch, although a
  // proposal can use it through the executor further down.
  for (const char* name : {"Infer", "infer.grounded", "EMBED", "generate-image", ""}) {
    EXPECT_EQ(error_of(run(engine, name, json::Value(5))),
              std::string("inference failed: unknown inference tool: ") + name);
  }
  struct Case {
    std::string tool;
    std::string parameters;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"infer", "{}", "inference failed: bad params: missing field `prompt`"},
      {"embed", R"({"texts":"a"})",
       "inference failed: bad params: invalid type: string \"a\", expected a sequence"},
      {"classify", R"({"text":"t"})", "inference failed: bad params: missing field `labels`"},
      {"transcribe", R"({"language":"en"})",
       "inference failed: bad params: missing field `audio_path`"},
      {"synthesize", R"({"text":"t","speed":"fast"})",
       "inference failed: bad params: invalid type: string \"fast\", expected f32"},
      {"generate_image", R"({"model":"x"})",
       "inference failed: bad params: missing field `prompt`"},
      {"generate_video", "true",
       "inference failed: bad params: invalid type: boolean `true`, expected struct "
       "GenerateVideoRequest"},
  };
  for (const Case& c : cases) {
    const json::Value parameters = parse(c.parameters);
    EXPECT_EQ(error_of(run(engine, c.tool, parameters)), c.error) << c.tool;
    // The dispatch takes the parameters by reference; comparing them with a fresh parse shows that
    // a failed reading leaves them unchanged.
    EXPECT_EQ(json::to_compact(parameters), json::to_compact(parse(c.parameters)));
  }
  EXPECT_FALSE(async::block_on(engine->generation_backend->loaded()).value())
      << "nothing loaded for a bad classify";
  // The bad "embed" case likewise stopped before its model was loaded.
  EXPECT_FALSE(engine->embedding_backend->model);
}

TEST(InferenceTools, InferGivesTextModelAndLatencyAndOnlyWhatTheResultHolds) {
  EngineHome home;
  ToolProvider provider;
  auto engine = new_inference_engine(home.config());
  for (const char* path : {"/plain", "/usage", "/calls"})
    register_model_schema(engine->registry, provider.model(std::string("acme") + path, path));
  struct Case {
    std::string model;
    // The expected text lists keys in alphabetical order, as the compact form prints them. Usage
    // and tool calls are left out, not written as null, when the provider sent none, and the
    // provider's "total_tokens" is not passed on.
    std::string value;  // without "latency_ms"
  };
  const std::vector<Case> cases = {
      {"acme/plain", R"({"model_used":"acme/plain","text":"plain"})"},
      {"acme/usage", R"({"model_used":"acme/usage","text":"counted",)"
                     R"("usage":{"completion_tokens":7,"prompt_tokens":5}})"},
      {"acme/calls", R"({"model_used":"acme/calls","text":"",)"
                     R"("tool_calls":[{"arguments":{"x":1},"id":"c1","name":"f"}]})"},
  };
  for (const Case& c : cases) {
    auto value = run(engine, "infer", parse(R"({"prompt":"hi","model":")" + c.model + "\"}"));
    ASSERT_TRUE(value) << value.error().display();
    // Latency differs from run to run, so just its type is checked, and it is erased to let the
    // rest be compared exactly. If the key were missing, indexing would insert a null, which this
    // assertion rejects.
    ASSERT_TRUE((*value)["latency_ms"].is_number_unsigned()) << c.model;
    value->erase("latency_ms");
    EXPECT_EQ(json::to_compact(*value), c.value);
  }
}

TEST(InferenceTools, EmbedAndClassifyValuesOnTinyModels) {
  EngineHome home;
  testing::install_tiny_model(home.models(), "Qwen3-Embedding-0.6B",
                              testing::tiny_embedding_spec());
  // Both labels of the classification below differ in their first letter, so a model that leans to
  // 'x' gives a clear-cut answer.
  testing::install_tiny_model(home.models(), "Qwen3-0.6B", testing::favouring('x'));
  auto engine = new_inference_engine(home.config());

  auto embedded = run(engine, "embed", parse(R"({"texts":["a","b"]})"));
  ASSERT_TRUE(embedded) << embedded.error().display();
  formats::EmbedRequest same;
  same.texts = {"a", "b"};
  // The reference vectors come from calling embed directly on the same engine, so the test checks
  // how the tool converts them and not the numbers a model happens to produce.
  const Embeddings vectors = async::block_on(embed(engine, same)).value().value();
  ASSERT_EQ(embedded->size(), 1u) << "the single key \"embeddings\"";
  const json::Value& rows = (*embedded)["embeddings"];
  ASSERT_EQ(rows.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(rows[i].size(), vectors[i].size());
    // Components are compared without a tolerance: widening a float to a double is exact, so a
    // difference would mean that the tool altered the value.
    for (std::size_t j = 0; j < vectors[i].size(); ++j)
      ASSERT_EQ(rows[i][j].get<double>(), static_cast<double>(vectors[i][j]));
  }

  // Parameters may also be an array that gives the fields in order: the text, the labels and a
  // null for the optional model.
  auto classified =
      run(engine, "classify", parse(R"(["text", ["y", "xx"], null])"));  // by position
  ASSERT_TRUE(classified) << classified.error().display();
  // "y" was given first but "xx" is listed first, so the labels come back by falling score and not
  // in the order of the request.
  EXPECT_EQ(json::to_compact(*classified),
            R"({"classifications":[{"label":"xx","score":1.0},{"label":"y","score":0.0}]})");
}

TEST(InferenceTools, ImageAndVideoFailAfterTheLookupNamingTheLastCandidate) {
  EngineHome home;
  auto engine = new_inference_engine(home.config());
  // Built-in models would otherwise take part in the candidate lookup and change which one the
  // error names.
  engine->registry.entries.clear();
  // The name is made to differ from the id because the errors use both: "not implemented" reports
  // the id, as in "large", while a missing capability reports the name, as in "Name of small".
  auto image = [](std::string id, formats::ModelSource source, std::uint64_t size) {
    formats::ModelSchema m;
    m.id = id;
    m.name = "Name of " + id;
    m.source = std::move(source);
    m.capabilities = {formats::ModelCapability::image_generation};
    m.cost.size_mb = size;
    return m;
  };
  register_model_schema(engine->registry, image("small", formats::LocalSource{}, 10));
  // This model is registered second of three yet is the one named when the request gives no model,
  // so registration order does not decide which candidate comes last.
  register_model_schema(engine->registry, image("large", formats::MlxSource{}, 20));
  register_model_schema(engine->registry, image("cloud", formats::RemoteApiSource{}, 1));
  struct Case {
    std::string tool;
    std::string parameters;
    std::string error;
  };
  // A request that names a model has that one as its candidate, hence "cloud" in the second case.
  // For video, a named model without the capability and a registry with no capable model give two
  // different errors.
  const std::vector<Case> cases = {
      {"generate_image", R"({"prompt":"p"})",
       "inference failed: image generation not implemented for model source: large"},
      {"generate_image", R"({"prompt":"p","model":"cloud"})",
       "inference failed: image generation not implemented for model source: cloud"},
      {"generate_image", R"({"prompt":"p","model":"nope"})", "model not found: nope"},
      {"generate_video", R"({"prompt":"p","model":"small"})",
       "inference failed: model Name of small does not support VideoGeneration"},
      {"generate_video", R"({"prompt":"p"})",
       "inference failed: no models registered for capability VideoGeneration"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(run(engine, c.tool, parse(c.parameters))), c.error) << c.parameters;
}

ir::Action action(std::string id, std::string tool, std::string parameters) {
  ir::Action a = engine::testing::tool_call(std::move(id), std::move(tool));
  const json::Value parsed = parse(parameters);
  // Keys exist for the members of an object, so `parameters` must be a JSON object here; the
  // positional array that the dispatch accepts for "classify" would not work.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) a.parameters[it.key()] = it.value();
  // The proposals below contain an action that fails on purpose, and their tests still read the
  // results of the other actions.
  a.failure_behavior = ir::FailureBehavior::skip;
  return a;
}

TEST(EngineInferenceTools, AProposalsInferenceActionsRunOnTheAttachedEngine) {
  EngineHome home;
  ToolProvider provider;
  testing::install_tiny_model(home.models(), "Qwen3-Embedding-0.6B",
                              testing::tiny_embedding_spec());
  testing::install_tiny_model(home.models(), "Qwen3-0.6B", testing::favouring('x'));
  auto inference = new_inference_engine(home.config());
  register_model_schema(inference->registry, provider.model("acme/plain", "/plain"));
  // The test keeps its own share of the memory, because it reads the recorded prompts after the
  // attachments have been moved into the harness.
  auto memory = std::make_shared<engine::testing::FakeMemory>();
  memory->context = "remembered facts";
  engine::EngineAttachments attachments;
  attachments.inference = executor_port_inference_tools(inference);
  attachments.memory = memory;
  // The harness is given the names of the tools that the proposal uses, including
  // "infer.grounded".
  engine::testing::Harness h(std::move(attachments),
                             {"infer", "infer.grounded", "embed", "classify"});

  const auto proposal = engine::testing::proposal_of({
      action("ask", "infer", R"({"prompt":"hi","model":"acme/plain"})"),
      action("grounded", "infer.grounded", R"({"prompt":"hello","model":"acme/plain"})"),
      action("vectors", "embed", R"({"texts":["a"]})"),
      action("labels", "classify", R"({"text":"t","labels":["y","xx"]})"),
      action("broken", "infer", R"({"model":"acme/plain"})"),
  });
  const formats::ProposalResult result =
      async::block_on(engine::engine_execute_proposal(h.runtime, proposal)).value();
  std::map<std::string, formats::ActionResult> by_id;
  // Results are found by action id, so the test does not depend on the order in which the actions
  // finish.
  for (const auto& r : result.results) by_id[r.action_id] = r;

  // Indexing the map with a missing id creates an empty result. Its output is unset, so an action
  // that was lost fails here and is not read further.
  ASSERT_TRUE(by_id["ask"].output) << by_id["ask"].error.value_or("");
  EXPECT_EQ((*by_id["ask"].output)["text"], "plain");
  ASSERT_TRUE(by_id["grounded"].output) << by_id["grounded"].error.value_or("");
  std::vector<std::string> prompts = memory->prompts;
  // The two inferences may reach the memory in either order, so the prompts are sorted before the
  // comparison. Two entries also mean that the broken action did not ask for context.
  std::ranges::sort(prompts);
  EXPECT_EQ(prompts, (std::vector<std::string>{"hello", "hi"}));
  const auto sent = provider.requests();
  // Of the five actions two reach the provider: "vectors" and "labels" run on the local models,
  // and "broken" fails while its parameters are read.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) {  // "infer" takes the memory context as "infer.grounded" does
    EXPECT_NE(request.body.find("remembered facts"), std::string::npos) << request.body;
  }
  ASSERT_TRUE(by_id["vectors"].output) << by_id["vectors"].error.value_or("");
  EXPECT_EQ((*by_id["vectors"].output)["embeddings"][0].size(), 256u);
  ASSERT_TRUE(by_id["labels"].output) << by_id["labels"].error.value_or("");
  EXPECT_EQ(json::to_compact(*by_id["labels"].output),
            R"({"classifications":[{"label":"xx","score":1.0},{"label":"y","score":0.0}]})");
  EXPECT_FALSE(by_id["broken"].output);
  // The message is the same as from a direct call, so the executor passes the tool's error on
  // unchanged.
  EXPECT_EQ(by_id["broken"].error, "inference failed: bad params: missing field `prompt`");
}

// The speech-to-text entry point prints the content of its --audio file as the transcript.
constexpr const char* kEchoingSttEntry = R"sh(
audio=""; while [ $# -gt 0 ]; do [ "$1" = --audio ] && audio="$2"; shift; done
printf '{"text": "%s"}' "$(cat "$audio")"
)sh";

TEST(EngineInferenceTools, AProposalsSpeechActionsGetTheResultRecordsAsValues) {
  EngineHome home;
  speech::testing::FakeRuntime fake(speech::testing::kRecordingTtsEntry, kEchoingSttEntry);
  // The guards are declared after the fake runtime and so are destroyed before it: the variable
  // stops pointing at its directory before the runtime object goes.
  speech::testing::ScopedEnv root("KEL_SPEECH_RUNTIME_DIR", fake.runtime().root.string());
  speech::testing::ScopedEnv mode("KEL_TEST_SPEECH_MODE", "audio");
  const std::string recording = (fake.scratch() / "recording.wav").string();
  // The echoing entry point returns this content as the transcript, so finding it in the result
  // proves that the right path reached the script.
  speech::testing::write_file(recording, "spoken words");
  const std::string spoken = (fake.scratch() / "out" / "speech.mp3").string();
  engine::EngineAttachments attachments;
  // The engine is handed straight to the port, as this test does not need to look into it
  // afterwards.
  attachments.inference = executor_port_inference_tools(new_inference_engine(home.config()));
  engine::testing::Harness h(std::move(attachments), {"synthesize", "transcribe"});

  // "hear" reads the prepared recording and not the file that "speak" writes, so the two actions
  // do not depend on each other's order.
  const auto proposal = engine::testing::proposal_of({
      action("speak", "synthesize",
             R"({"text":"hello there","model":"mlx/kokoro-82m:6bit","voice":"af_heart",)"
             R"("format":"mp3","output_path":")" +
                 spoken + "\"}"),
      action("hear", "transcribe",
             R"({"audio_path":")" + recording +
                 R"(","model":"mlx/parakeet-tdt-0.6b-v3:default","language":"English"})"),
      action("unheard", "transcribe", R"({"audio_path":"a.wav","model":"acme/none"})"),
  });
  const formats::ProposalResult result =
      async::block_on(engine::engine_execute_proposal(h.runtime, proposal)).value();
  std::map<std::string, formats::ActionResult> by_id;
  for (const auto& r : result.results) by_id[r.action_id] = r;

  ASSERT_TRUE(by_id["speak"].output) << by_id["speak"].error.value_or("");
  // The media type follows the requested "mp3" format, and "model_used" gives the model's name
  // where the request gave its id: "mlx/kokoro-82m:6bit" comes back as "Kokoro-82M-6bit".
  EXPECT_EQ(json::to_compact(*by_id["speak"].output),
            R"({"audio_path":")" + spoken +
                R"(","media_type":"audio/mpeg","model_used":"Kokoro-82M-6bit",)"
                R"("voice_used":"af_heart"})");
  // The file ends with the requested text, so both the text and the output path arrived at the
  // entry point.
  EXPECT_EQ(speech::testing::read_file(spoken), "RIFFhello there");
  ASSERT_TRUE(by_id["hear"].output) << by_id["hear"].error.value_or("");
  EXPECT_EQ(json::to_compact(*by_id["hear"].output),
            R"({"language":"English","model_used":"Parakeet-TDT-0.6B-v3-MLX",)"
            R"("text":"spoken words"})");
  EXPECT_FALSE(by_id["unheard"].output);
  // The unknown model is what gets reported, although this test does not create an "a.wav" either.
  EXPECT_EQ(by_id["unheard"].error, "model not found: acme/none");
}

}  // namespace
}  // namespace kel::inference
