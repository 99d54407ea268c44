// The generate road against a loopback provider and a tiny local model: the model choice, what
// a remote attempt sends, fallbacks with their outcome records and breakers, the statistics
// files, and the local slot.
#include "inference/engine/generate_road.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/http/loopback_server.h"
#include "core/trace.h"
#include "core/unicode.h"
#include "engine_home.h"
#include "inference/engine/generation_slot.h"
#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace kel::inference {
namespace {

using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using http::testing::response;
using http::testing::ServerConnection;
using http::testing::ServerRequest;
using testing::EngineHome;
using testing::read_text;

constexpr const char* kKeyVar = "KEL_TEST_ENGINE_KEY";
// A distinctive value, so that a plain text search of the statistics file shows whether it was
// written there.
constexpr const char* kSecret = "sk-ENGINE-SECRET-91c2";

// Answers by the first path segment: "/ok" a reply, "/404", "/429", "/500" (after 30 ms) that
// status.
class FakeProvider {
 public:
  // The handler sees only the request target, so a model's endpoint path decides its answer. The
  // key variable is set once the server runs and lasts as long as this object.
  FakeProvider()
      : server_([](ServerConnection& c, const ServerRequest& r) {
          // Tested before the plain "/ok" branch, which would match this target too and answer in
          // the wrong protocol's format. This reply carries no usage, which the span test relies
          // on.
          if (r.target.starts_with("/ok/v1/messages")) {
            c.send(response(200, R"({"content":[{"type":"text","text":"anthropic says hi"}]})",
                            "Content-Type: application/json\r\n"));
          } else if (r.target.starts_with("/ok")) {
            // The text has three words but the usage reports 7 completion tokens, so a test can
            // tell which of the two was recorded. The double space and line break show that the
            // text passes through unaltered.
            c.send(
                response(200,
                         R"({"choices":[{"message":{"content":"hi  there\nfriend"}}],)"
                         R"("usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})",
                         "Content-Type: application/json\r\n"));
          } else {
            if (r.target.starts_with("/500")) std::this_thread::sleep_for(30ms);
            // The three characters after the slash are the status: "/429/v1/..." gives 429. A path
            // that is neither "/ok" nor a number would make stoi throw.
            c.send(response(std::stoi(r.target.substr(1, 3)), "provider says no"));
          }
        }) {
    ::setenv(kKeyVar, kSecret, 1);
  }
  ~FakeProvider() { ::unsetenv(kKeyVar); }

  // The path is appended to the server's address and selects the answer; the protocol selects the
  // request format and the route the client adds to it.
  formats::ModelSchema model(
      std::string id, std::string name, std::string path,
      formats::RemoteProtocol protocol = formats::RemoteProtocol::open_ai_compat) {
    formats::ModelSchema schema;
    schema.id = std::move(id);
    schema.name = std::move(name);
    schema.provider = "acme";
    schema.context_length = 32768;
    formats::RemoteApiSource api;
    api.endpoint = server_.url(path);
    api.api_key_env = kKeyVar;
    api.protocol = protocol;
    schema.source = api;
    return schema;
  }
  std::vector<ServerRequest> requests() const { return server_.requests(); }

 private:
  LoopbackServer server_;
};

// An engine with its models registered, ready to run. Members are destroyed in reverse order, so
// the engine goes first, then the server it talks to, then the directory it writes its statistics
// into.
struct Road {
  EngineHome home;
  FakeProvider provider;
  EngineHandle engine;

  explicit Road(InferenceConfig config = {}) {
    // A directory set by the caller is kept, which lets a test point the engine at a place that
    // cannot be written.
    if (config.models_dir.empty()) config.models_dir = home.models();
    engine = new_inference_engine(std::move(config));
    add(provider.model("acme/ok:latest", "ok-model", "/ok"));
    auto notemp = provider.model("acme/notemp:latest", "notemp", "/ok");
    // Only max_tokens is declared, so a request to this model must leave the temperature out.
    notemp.supported_params = {formats::SupportedParam::max_tokens};
    add(std::move(notemp));
    // Registers acme/e404, acme/e429 and acme/e500, each with the path that makes the provider
    // answer with that status.
    for (const char* status : {"404", "429", "500"}) {
      add(provider.model(std::string("acme/e") + status + ":latest", std::string("e") + status,
                         std::string("/") + status));
    }
    auto think = provider.model("acme/think:latest", "Think-Model", "/ok",
                                formats::RemoteProtocol::anthropic);
    think.supported_params = {formats::SupportedParam::extended_thinking};
    // Small enough for a one-sentence prompt to set off the context window message.
    think.context_length = 10;
    add(std::move(think));
  }
  void add(formats::ModelSchema schema) {
    register_model_schema(engine->registry, std::move(schema));
  }

  // Takes the whole road, including the choice of the model from the request, the preference or
  // the router.
  GenerateOutcome run(formats::GenerateRequest request) {
    return std::move(async::block_on(generate(engine, std::move(request))).value());
  }
  // Skips that choice and fixes the attempts: {"a", "b", "c"} tries a first, with b and c as
  // fallbacks. The list must not be empty, since its front is read unconditionally.
  GenerateOutcome run(formats::GenerateRequest request, std::vector<std::string> attempts,
                      formats::TaskComplexity complexity = formats::TaskComplexity::simple) {
    RoutingDecision decision;
    decision.model_id = attempts.front();
    decision.model_name = attempts.front();
    decision.reason = "test decision";
    decision.complexity = complexity;
    decision.fallbacks.assign(attempts.begin() + 1, attempts.end());
    return std::move(async::block_on(generate_with_decision(engine, std::move(request), decision,
                                                            std::chrono::steady_clock::now()))
                         .value());
  }
  // Looked up by the text the attempt was made under, which need not be the registered spelling.
  // The pointer can be null and belongs to the engine's tracker.
  const formats::ModelProfile* profile(std::string_view id) const {
    return find_profile(engine->outcomes->tracker, id);
  }
  // Copies the count out of the callback, as the breaker is reached only through the registry
  // there.
  std::uint32_t breaker_failures(std::string_view id) const {
    std::uint32_t failures = 0;
    engine->router.breakers->with_registry([&](CircuitBreakerRegistry& registry) {
      failures = breaker_for_model(registry, id).consecutive_failures;
    });
    return failures;
  }
};

formats::GenerateRequest prompt(std::string text) {
  formats::GenerateRequest request;
  request.prompt = std::move(text);
  request.params.max_tokens = 8;
  return request;
}

std::vector<std::string> messages_at(const core::TraceCapture& capture, core::TraceLevel level) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.level == level) out.push_back(e.message);
  }
  return out;
}

// The router's own choice never shows here: both runs reach a model named by a setting, first the
// request's and then the configuration's.
TEST(GenerateRoad, RequestModelOverridesThePreferredModelWhichOverridesTheRouter) {
  InferenceConfig config;
  config.preferred_generation_model = "acme/notemp:latest";
  Road road(std::move(config));
  auto request = prompt("hello");
  request.model = "acme/ok:latest";
  auto named = road.run(request);
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(named->model_used, "ok-model");
  EXPECT_EQ(named->text, "hi  there\nfriend");
  EXPECT_EQ(named->usage->completion_tokens, 7u);

  // Without a model in the request, the configured preference decides. Both models answer with the
  // same text, so only the reported name tells them apart.
  auto preferred = road.run(prompt("hello"));
  ASSERT_TRUE(preferred) << preferred.error().display();
  EXPECT_EQ(preferred->model_used, "notemp");
  EXPECT_EQ(road.profile("acme/notemp:latest")->success_count, 1u);
  EXPECT_EQ(road.profile("acme/notemp:latest")->total_output_tokens, 7u);  // the usage, not words
}

// The fields of the "inference.generate" span, latency_ms by name only (it varies).
std::vector<core::TraceField> generate_span_fields(const core::TraceCapture& capture) {
  std::vector<core::TraceField> fields;
  for (const auto& span : capture.spans()) {
    if (span.name != "inference.generate") continue;
    EXPECT_EQ(span.target, "kel_inference");
    // A copy, because the latency is replaced by "*" below and the captured span is const.
    for (core::TraceField f : span.fields) {
      if (f.name == "latency_ms") {
        // The type is checked before the value is overwritten; otherwise a latency recorded as
        // text would pass unnoticed.
        EXPECT_TRUE(std::holds_alternative<std::uint64_t>(f.value));
        f.value = std::string("*");
      }
      fields.push_back(std::move(f));
    }
  }
  return fields;
}

TEST(GenerateRoad, TheGenerateSpanRecordsTheAnswersModelUsageAndLatency) {
  using F = core::TraceField;
  // Fields are compared as a list, so their order counts as well as their values. Where a reply
  // has no usage, the two token fields must be missing altogether, not recorded as zero.
  const struct {
    const char* model;
    std::vector<F> fields;
  } cases[] = {
      {"acme/ok:latest",
       {{"max_tokens", std::uint64_t{8}},
        {"model", std::string("ok-model")},
        {"prompt_tokens", std::uint64_t{5}},
        {"completion_tokens", std::uint64_t{7}},
        {"latency_ms", std::string("*")}}},
      {"acme/think:latest",  // an answer without usage
       {{"max_tokens", std::uint64_t{8}},
        {"model", std::string("Think-Model")},
        {"latency_ms", std::string("*")}}},
  };
  Road road;
  for (const auto& c : cases) {
    // A new capture for each case, so the fields of one run's span do not pile up on those of the
    // run before.
    core::ScopedTraceCapture capture;
    auto request = prompt("hello");
    request.model = c.model;
    ASSERT_TRUE(road.run(request)) << c.model;
    EXPECT_EQ(generate_span_fields(capture), c.fields) << c.model;
  }
}

TEST(GenerateRoad, ExplicitNameInOtherCaseUsesItsSchemaButNotTheThinkingSwitch) {
  Road road;
  core::ScopedTraceCapture capture;
  auto request = prompt("analyze and compare these two designs in depth please");  // complex
  // Differs from the registered name "Think-Model" only in case. The schema is still found, as the
  // name in the result and the reply in the Anthropic format show.
  request.model = "THINK-MODEL";
  auto result = road.run(request);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->model_used, "Think-Model");
  EXPECT_EQ(result->text, "anthropic says hi");
  // The list is compared in full, so it also proves that the message about automatically enabled
  // thinking is absent, although the prompt is complex and the model declares thinking.
  EXPECT_EQ(messages_at(capture, core::TraceLevel::info),
            (std::vector<std::string>{
                "prompt exceeds model context window \u2014 compaction or truncation needed"}));
  ASSERT_EQ(road.provider.requests().size(), 1u);
  EXPECT_EQ(road.provider.requests()[0].body.find("budget_tokens"), std::string::npos);
  EXPECT_TRUE(road.profile("THINK-MODEL"));  // the outcome keeps the text as given
}

TEST(GenerateRoad, AutomaticThinkingBudgetReachesEveryAttemptUnlessABudgetIsSet) {
  Road road;
  core::ScopedTraceCapture capture;
  // The same model is listed twice, but the first attempt answers, so this run sends one request.
  auto first = road.run(prompt("x"), {"acme/think:latest", "acme/think:latest"},
                        formats::TaskComplexity::complex);
  ASSERT_TRUE(first);
  auto preset = prompt("x");
  // A budget set by the caller must be sent as it is. The output limit is raised with it, since
  // the Anthropic protocol expects max_tokens to exceed the thinking budget.
  preset.params.budget_tokens = 1234;
  preset.params.max_tokens = 2000;
  ASSERT_TRUE(road.run(preset, {"acme/think:latest"}, formats::TaskComplexity::complex));
  // Medium complexity does not switch thinking on, even for a model that declares it.
  ASSERT_TRUE(road.run(prompt("x"), {"acme/think:latest"}, formats::TaskComplexity::medium));
  // When the decision's model declares thinking, a fallback gets the budget too.
  auto refusing = road.provider.model("acme/think404:latest", "think404", "/404",
                                      formats::RemoteProtocol::anthropic);
  refusing.supported_params = {formats::SupportedParam::extended_thinking};
  road.add(std::move(refusing));
  ASSERT_TRUE(road.run(prompt("x"), {"acme/think404:latest", "acme/think:latest"},
                       formats::TaskComplexity::complex));
  const auto sent = road.provider.requests();
  // The first three runs send one request each and the last sends two, 1 + 1 + 1 + 2 = 5. Index 3
  // is the attempt answered with 404 and index 4 its fallback.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_NE(sent[0].body.find(R"("budget_tokens":8000)"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[1].body.find(R"("budget_tokens":1234)"), std::string::npos) << sent[1].body;
  EXPECT_EQ(sent[2].body.find("budget_tokens"), std::string::npos) << sent[2].body;
  EXPECT_NE(sent[4].body.find(R"("budget_tokens":8000)"), std::string::npos) << sent[4].body;
  // Two messages for four runs: the preset budget and the medium task produce none, and the run
  // with a fallback announces thinking once, not once per attempt.
  EXPECT_EQ(messages_at(capture, core::TraceLevel::info),
            (std::vector<std::string>{"auto-enabled extended thinking for complex task",
                                      "registered model",  // think404
                                      "auto-enabled extended thinking for complex task"}));
}

TEST(GenerateRoad, RemoteSystemTextAndTemperature) {
  struct Case {
    const char* model;
    std::optional<std::string> context;
    const char* tools;
    std::optional<std::string> system;  // the first message's content when it is a system one
    bool temperature_sent;
  };
  const std::string notice(kDoneToolNotice);
  const char* done = R"([{"type":"function","function":{"name":"done"}}])";
  // Three near misses: a name that is not a string, a name outside "function", and an entry with
  // no function at all. None counts as the done tool, so no notice is added and no request fails.
  const char* odd = R"([{"function":{"name":5}},{"name":"done"},{"type":"function"}])";
  Road road;
  // The notice follows the context directly, with nothing put between them. Without either there
  // must be no system message, rather than an empty one.
  for (const Case& c : std::vector<Case>{{"acme/ok:latest", {}, done, notice, true},
                                         {"acme/ok:latest", "ctx", done, "ctx" + notice, true},
                                         {"acme/ok:latest", "ctx", nullptr, "ctx", true},
                                         {"acme/ok:latest", {}, odd, {}, true},
                                         {"acme/notemp:latest", {}, nullptr, {}, false}}) {
    auto request = prompt("hello");
    request.model = c.model;
    request.context = c.context;
    if (c.tools) request.tools = json::Value::parse(c.tools).get<std::vector<json::Value>>();
    ASSERT_TRUE(road.run(request));
    // Each case sends exactly one request, so the last one recorded belongs to the current case.
    const json::Value body = json::Value::parse(road.provider.requests().back().body);
    const json::Value& first = body["messages"][0];
    // When there is no system text the first message is the user's, so the role has to be checked
    // before the content is compared.
    const bool has_system = first["role"] == "system";
    EXPECT_EQ(has_system, c.system.has_value()) << body.dump();
    if (has_system && c.system) {
      EXPECT_EQ(first["content"].get<std::string>(), *c.system);
    }
    EXPECT_EQ(body.contains("temperature"), c.temperature_sent) << body.dump();
  }
}

TEST(GenerateRoad, FallbacksRecordEachAttemptForTheModelThatMadeIt) {
  Road road;
  core::ScopedTraceCapture capture;
  // One model is listed twice on purpose: its records must add up over both attempts, and a
  // repeated id must not be skipped.
  auto result =
      road.run(prompt("hello"), {"acme/e404:latest", "acme/e429:latest", "acme/e500:latest",
                                 "acme/e404:latest", "acme/ok:latest"});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->model_used, "ok-model");
  EXPECT_GE(result->latency_ms, 30u);  // the slow 500 answer is part of the call
  // One request per entry, so a failing status moves on to the next entry without a second try of
  // the same one.
  EXPECT_EQ(road.provider.requests().size(), 5u);

  struct Expected {
    const char* id;
    std::uint32_t breaker_failures;
    std::uint64_t fails, successes;
  };
  // A 404 adds two to the model's breaker but one to its profile, so two attempts give 4 and 2. A
  // 429 or 500 adds one to each. The success leaves the answering model's breaker at zero.
  for (const Expected& e : std::vector<Expected>{{"acme/e404:latest", 4, 2, 0},
                                                 {"acme/e429:latest", 1, 1, 0},
                                                 {"acme/e500:latest", 1, 1, 0},
                                                 {"acme/ok:latest", 0, 0, 1}}) {
    EXPECT_EQ(road.breaker_failures(e.id), e.breaker_failures) << e.id;
    const formats::ModelProfile* p = road.profile(e.id);
    // A missing profile is read as zero counts, so a model without a record fails the comparison
    // instead of crashing the test.
    EXPECT_EQ(p ? p->fail_count : 0, e.fails) << e.id;
    EXPECT_EQ(p ? p->success_count : 0, e.successes) << e.id;
  }
  // The answering fallback counts its own latency and the reply's usage, under its own trace.
  const formats::ModelProfile* ok = road.profile("acme/ok:latest");
  // The result's latency spans the whole call, while the profile counts the answering attempt
  // alone. The 30 ms spent on the 500 answer must therefore lie between the two.
  EXPECT_LE(ok->total_latency_ms + 30, result->latency_ms);
  EXPECT_EQ(ok->total_input_tokens, 5u);
  EXPECT_EQ(ok->total_output_tokens, 7u);
  // The suffix is the number of the attempt, and the fifth entry answered.
  EXPECT_TRUE(result->trace_id.ends_with("-5")) << result->trace_id;
  std::vector<std::uint64_t> remaining;
  for (const auto& event : capture.events()) {
    if (event.message != "model failed, trying next fallback immediately") continue;
    for (const auto& f : event.fields) {
      if (f.name == "remaining") remaining.push_back(std::get<std::uint64_t>(f.value));
    }
  }
  EXPECT_EQ(remaining, (std::vector<std::uint64_t>{4, 3, 2, 4}));

  // The pool appears under its variable's name. The key itself must never reach the disk.
  const std::string pools = read_text(road.home.models() / "key_pool_stats.json");
  EXPECT_NE(pools.find(kKeyVar), std::string::npos) << pools;
  EXPECT_EQ(pools.find(kSecret), std::string::npos);
  EXPECT_NE(read_text(road.home.models() / "outcome_profiles.json").find("acme/e429:latest"),
            std::string::npos);
}

TEST(GenerateRoad, AllAttemptsFailingReturnTheLastErrorAndPersistForTheNextEngine) {
  Road road;
  auto result = road.run(prompt("hello"), {"acme/e500:latest", "acme/e429:latest"});
  ASSERT_FALSE(result);
  // The error comes from the last attempt, the 429, and not from the 500 that started the chain.
  EXPECT_TRUE(result.error().display().starts_with("inference failed: API returned 429"))
      << result.error().display();
  EXPECT_EQ(road.profile("acme/e500:latest")->fail_count, 1u);  // one attempt, one failure

  // Opened before the second engine is built, so that the loading message is the first event
  // captured.
  core::ScopedTraceCapture capture;
  // Built from the same configuration, so it reads the directory the first engine saved to. The
  // failure count it finds can only have come from the file.
  auto next = new_inference_engine(road.engine->config);
  EXPECT_EQ(capture.events().at(0).message, "loaded persisted model profiles");
  EXPECT_EQ(find_profile(next->outcomes->tracker, "acme/e500:latest")->fail_count, 1u);
}

TEST(GenerateRoad, FreshFilesAndAnUnwritableDirectoryChangeNoAnswer) {
  {
    // The failure happens before any key is used: the key statistics are written as an empty
    // object, while the outcome is still recorded under the unknown name.
    Road fresh;
    auto request = prompt("hello");
    request.model = "no-such-model";
    auto result = fresh.run(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "model not found: no-such-model");
    EXPECT_EQ(read_text(fresh.home.models() / "key_pool_stats.json"), "{}");
    EXPECT_NE(read_text(fresh.home.models() / "outcome_profiles.json").find("no-such-model"),
              std::string::npos);
  }
  EngineHome home;
  // A regular file stands where a parent directory is needed, so the models directory cannot be
  // created whatever rights the test runs with.
  home.write(home.home() / "a-file", "x");
  InferenceConfig config;
  config.models_dir = home.home() / "a-file" / "models";
  Road blocked(std::move(config));
  core::ScopedTraceCapture capture;
  auto request = prompt("hello");
  request.model = "acme/ok:latest";
  auto result = blocked.run(request);
  // Saving is a side effect of answering: when it fails, the caller still gets the reply, and the
  // two save errors appear only in the debug trace.
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->text, "hi  there\nfriend");
  const auto debug = messages_at(capture, core::TraceLevel::debug);
  EXPECT_TRUE(std::ranges::any_of(
      debug, [](const std::string& m) { return m.starts_with("auto-save outcomes failed: "); }));
  EXPECT_TRUE(std::ranges::any_of(debug, [](const std::string& m) {
    return m.starts_with("auto-save key pool stats failed: ");
  }));
}

// A tiny model in the directory of the built-in "Qwen3-0.6B".
void install_tiny_model(const EngineHome& home) {
  // The directory name is what links these files to the built-in model, so the tests can ask for
  // it without registering a schema.
  const auto dir = home.models() / "Qwen3-0.6B";
  std::filesystem::create_directories(dir);
  fixtures::TinyQwen3Spec spec;
  spec.context_length = 256;
  spec.keep_reference = false;
  // A failing ASSERT returns from this helper alone; the calling test goes on and then fails where
  // it needs the model.
  ASSERT_TRUE(fixtures::write_tiny_qwen3(spec, (dir / "model.gguf").string()).ok());
  // The temporary stream closes at the end of the statement, so the tokenizer is fully written
  // before an engine reads it.
  std::ofstream(dir / "tokenizer.json") << fixtures::tiny_tokenizer_json();
}

// The steps build on one another: the slot starts empty, is filled by a local answer, emptied by a
// remote failure and filled again. Their order is part of the test.
TEST(GenerateRoad, LocalAttemptsFillTheSlotAndFailuresEmptyIt) {
  Road road;
  install_tiny_model(road.home);
  auto request = prompt("hello");
  request.params.thinking = formats::ThinkingMode::on;

  request.model = "no-such-model";
  auto unknown = road.run(request);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "model not found: no-such-model");
  EXPECT_EQ(road.breaker_failures("no-such-model"), 1u);  // a local error counts once

  // Found despite the lower case. The result gives the built-in spelling, but the profile is kept
  // under the text of the request, as the lookups below show.
  request.model = "qwen3-0.6b";
  auto local = road.run(request);
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_FALSE(local->usage);
  EXPECT_TRUE(local->tool_calls.empty());
  EXPECT_EQ(local->model_used, "Qwen3-0.6B");
  // A local reply has no usage, so the output is counted as words separated by white space
  // instead.
  EXPECT_EQ(road.profile("qwen3-0.6b")->total_output_tokens,
            core::count_white_space_words(local->text));
  EXPECT_EQ(road.profile("qwen3-0.6b")->total_input_tokens, 1u);  // "hello", as the engine counts
  EXPECT_TRUE(async::block_on(road.engine->generation_backend->loaded()).value());

  request.model = "no-such-model";  // the loaded model answers whatever the name
  EXPECT_TRUE(road.run(request));

  // A single remote attempt with no fallback. Nothing in it touches the local model, yet its
  // failure must still clear the slot.
  ASSERT_FALSE(road.run(prompt("hello"), {"acme/e500:latest"}));
  EXPECT_FALSE(async::block_on(road.engine->generation_backend->loaded())
                   .value());  // a remote failure empties it too
  // The request still names the unknown model, but the attempts come from the decision. The 404
  // leaves the slot empty, so the fallback has to load its model again before it can answer.
  auto failed_then_local = road.run(request, {"acme/e404:latest", "Qwen3-0.6B"});
  ASSERT_TRUE(failed_then_local) << failed_then_local.error().display();
  EXPECT_TRUE(async::block_on(road.engine->generation_backend->loaded()).value());
}

TEST(GenerationSlot, ConcurrentFirstCallersShareOneLoadAndAnEmptySlotRefusesToRun) {
  EngineHome home;
  install_tiny_model(home);
  auto engine = new_inference_engine(home.config());
  const formats::GenerateRequest request = prompt("hello");
  // Generating does not load anything by itself: with an empty slot it returns an error, so
  // `ensure_local_generation_backend` has to come first.
  auto refused = async::block_on(generate_on_loaded_model(engine, request));
  EXPECT_EQ(refused.value().error().display(), "inference failed: backend not initialized");

  std::vector<async::Task<EngineStatus>> callers;
  callers.push_back(ensure_local_generation_backend(engine, "Qwen3-0.6B"));
  // This name would fail if it were loaded on an empty slot. It succeeds because the first caller
  // has filled the slot by then, and a filled slot satisfies any name, so the order of the two
  // callers matters.
  callers.push_back(ensure_local_generation_backend(engine, "no-such-model"));
  auto results = async::block_on(async::join_all(std::move(callers))).value();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().display();
  ASSERT_TRUE(async::block_on(engine->generation_backend->loaded()).value());
}

// The table pairs an event during the pause with what the first generation is told on resuming:
// its cache is intact, its cache is gone but the model remains, or the model itself is gone.
TEST(GenerationSlot, APausedGenerationKeepsTheCacheOnlyWhenNoOtherTurnCameBetween) {
  using Resumed = GenerationSlot::Resumed;
  // What happens to the slot while the first generation's turn is paused.
  using Meanwhile = std::function<async::Task<void>(GenerationSlot&)>;
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    Resumed resumed;
  };
  const std::vector<Case> cases = {
      {"nothing", [](GenerationSlot&) -> async::Task<void> { co_return; }, Resumed::cache_kept},
      {"a look at the slot",
       [](GenerationSlot& slot) -> async::Task<void> { co_await slot.loaded(); },
       Resumed::cache_kept},
      {"another generation",
       [](GenerationSlot& slot) -> async::Task<void> { co_await slot.take_turn(); },
       Resumed::cache_lost},
      {"another generation, abandoned half-way",
       [](GenerationSlot& slot) -> async::Task<void> {
         // Holds its turn and yields forever, so it can end only by being cancelled. The slot
         // comes in as a parameter and not a capture, which keeps the coroutine independent of the
         // lambda object's lifetime.
         auto endless = [](GenerationSlot& slot) -> async::Task<void> {
           GenerationSlot::Turn turn = co_await slot.take_turn();
           while (true) co_await async::yield_now();
         };
         auto work = endless(slot);
         // The timeout destroys the unfinished work and with it the turn, which frees the slot.
         // Were the turn kept, the paused generation could not resume.
         auto ended = co_await async::timeout(1ms, std::move(work));
         EXPECT_FALSE(ended.ok());
       },
       Resumed::cache_lost},
      {"the model dropped",
       [](GenerationSlot& slot) -> async::Task<void> {
         GenerationSlot::Turn turn = co_await slot.take_turn();
         // Removes the model from the slot, which outweighs the lost cache: the result is
         // model_gone and not cache_lost.
         turn.drop();
       },
       Resumed::model_gone},
      {"another model loaded",
       [](GenerationSlot& slot) -> async::Task<void> {
         GenerationSlot::Turn turn = co_await slot.take_turn();
         // An empty model will do, since nothing is generated. What counts is that the slot no
         // longer holds what the paused generation was using.
         turn.load(std::make_unique<LocalModel>());
       },
       Resumed::model_gone},
  };
  for (const Case& c : cases) {
    // A fresh slot per case, with no model loaded at the start, so the results depend only on what
    // happened during the pause.
    GenerationSlot slot;
    // The coroutine uses the lambda's captures while it runs, so the lambda is kept in a named
    // variable that outlives the blocking call.
    auto run = [&]() -> async::Task<std::vector<Resumed>> {
      GenerationSlot::Turn turn = co_await slot.take_turn();
      // Pausing lets others take the slot. It has to come before the event, because several of the
      // events wait for a turn of their own.
      turn.pause();
      co_await c.meanwhile(slot);
      const Resumed first = co_await turn.resume();
      turn.pause();  // resumed once, the cache is this generation's again
      const Resumed second = co_await turn.resume();
      co_return std::vector<Resumed>{first, second};
    };
    const std::vector<Resumed> seen = async::block_on(run()).value();
    // Nothing happens in the second pause. A lost cache is therefore reported once and then kept,
    // whereas a model that is gone stays gone for this turn.
    const Resumed again =
        c.resumed == Resumed::model_gone ? Resumed::model_gone : Resumed::cache_kept;
    EXPECT_EQ(seen, (std::vector<Resumed>{c.resumed, again})) << c.name;
  }
}

// White space here is Unicode's: the no-break space, the ideographic space and the line separator
// each end a word, so the fourth text has 4. The two-byte letter in the last one does not split
// its word, and a text of white space alone has none.
TEST(CountWords, RunsOutsideWhiteSpace) {
  struct Case {
    std::string text;
    std::uint64_t words;
  };
  for (const Case& c : std::vector<Case>{{"", 0},
                                         {"one  two\nthree", 3},
                                         {" \t\n", 0},
                                         {"a\u00A0b\u3000c\u2028d", 4},
                                         {"caf\u00E9 ok", 2}}) {
    EXPECT_EQ(core::count_white_space_words(c.text), c.words) << c.text;
  }
}

}  // namespace
}  // namespace kel::inference
