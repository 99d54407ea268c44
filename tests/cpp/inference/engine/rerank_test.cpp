// Reranking through the generate road against a loopback provider that answers per document:
// the order with ties by position, top_n, the lookup by name then id, the errors that come before
// any request, a failure part-way that returns no ranking, and a local reranker on the slot.
#include "inference/engine/inference_engine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "core/http/loopback_server.h"
#include "engine_home.h"
#include "inference/engine/generation_slot.h"
#include "inference/local_steps/rerank_scoring.h"
#include "tiny_local_models.h"

namespace kel::inference {
namespace {

using http::testing::LoopbackServer;
using http::testing::response;
using http::testing::ServerConnection;
using http::testing::ServerRequest;
using testing::EngineHome;

// Ranks documents by asking a model about each one and turning its short reply into a score, here
// with an in-process server whose reply depends on the document found in the request. Most tests
// go through a bench that registers this server as the model Acme-Judge, run a request and compare
// the ranking, the model reported and the requests the server saw. The last test has no server and
// lets a tiny model loaded into the engine answer instead.
constexpr const char* kKeyVar = "KEL_TEST_RERANK_KEY";

// Answers a judgement by the document it carries ("<Document>: NAME<|im_end|>"): the scripted
// reply for NAME, or a 500 for a document named "fail".
class JudgingProvider {
 public:
  // The handler reads `replies_` through `this`, so that member must be declared before the
  // server: it is then ready before the first request and outlives the server on destruction. For
  // the same reason the object must stay where it was built.
  explicit JudgingProvider(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)), server_([this](ServerConnection& c, const ServerRequest& r) {
          for (const auto& [name, reply] : replies_) {
            // Matching the label and the end marker around the name keeps "a" from matching inside
            // a longer document or elsewhere in the prompt.
            if (r.body.find("<Document>: " + name + "<|im_end|>") == std::string::npos) continue;
            // The reply is pasted in without escaping, so scripted replies must not contain quotes
            // or backslashes.
            const std::string body = R"({"choices":[{"message":{"content":")" + reply + R"("}}]})";
            c.send(response(200, body, "Content-Type: application/json\r\n"));
            return;
          }
          // Any document without a scripted reply ends here, not only one named "fail".
          c.send(response(500, "judge is down"));
        }) {
    ::setenv(kKeyVar, "sk-rerank", 1);
  }
  ~JudgingProvider() { ::unsetenv(kKeyVar); }

  // Defaults to a model that may rerank; a test passes other capabilities to get one that is
  // refused.
  formats::ModelSchema model(std::string id, std::string name,
                             std::vector<formats::ModelCapability> capabilities = {
                                 formats::ModelCapability::rerank}) {
    formats::ModelSchema schema;
    schema.id = std::move(id);
    schema.name = std::move(name);
    schema.capabilities = std::move(capabilities);
    formats::RemoteApiSource api;
    api.endpoint = server_.url("/v1");
    api.api_key_env = kKeyVar;
    schema.source = api;
    return schema;
  }
  std::vector<ServerRequest> requests() const { return server_.requests(); }

 private:
  std::map<std::string, std::string> replies_;
  LoopbackServer server_;
};

// Member order matters: the provider sets the key variable before the engine is built, and the
// engine is destroyed before the provider and the home it uses.
struct RerankBench {
  EngineHome home;
  // The replies cover the three scores: "Yes." gives 1.0 despite its capital and full stop, "no"
  // gives 0.0, and "maybe", being neither, gives 0.5.
  JudgingProvider provider{{{"a", "maybe"}, {"b", "Yes."}, {"c", "no"}, {"d", "maybe"}}};
  EngineHandle engine = new_inference_engine(home.config());

  RerankBench() {
    register_model_schema(engine->registry, provider.model("acme/judge:1", "Acme-Judge"));
  }
  RerankOutcome run(RerankRequest request) {
    return std::move(async::block_on(rerank(engine, std::move(request))).value());
  }
};

RerankRequest documents(std::vector<std::string> docs, std::optional<std::string> model) {
  RerankRequest request;
  request.query = "q";
  request.documents = std::move(docs);
  request.model = std::move(model);
  return request;
}

// These are positions in the request's document list, listed in ranked order.
std::vector<std::uint64_t> indices(const formats::RerankResult& result) {
  std::vector<std::uint64_t> out;
  for (const auto& d : result.ranked) out.push_back(d.index);
  return out;
}

TEST(Rerank, HigherScoresFirstTiesByPositionCutToTopN) {
  RerankBench bench;
  // With scores 0.5, 1.0, 0.0 and 0.5 for a to d, the order is b, a, d, c: a precedes d only
  // because it came first in the request. The name is given in another case to show that the
  // lookup ignores it.
  auto all = bench.run(documents({"a", "b", "c", "d"}, "ACME-JUDGE"));
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(json::write_compact(*all),
            R"({"ranked":[{"index":1,"score":1.0,"document":"b"},{"index":0,"score":0.5,)"
            R"("document":"a"},{"index":3,"score":0.5,"document":"d"},{"index":2,"score":0.0,)"
            R"("document":"c"}],"model_used":"Acme-Judge"})");
  const auto sent = bench.provider.requests();
  ASSERT_EQ(sent.size(), 4u) << "one generation per document";
  const std::string prompt = build_rerank_prompt(kDefaultRerankInstruction, "q", "a");
  // Parsing and writing the body again removes any difference in whitespace, so the fragments
  // below can be searched for literally.
  const std::string body = json::to_compact(json::parse_value(sent[0].body).value());
  EXPECT_NE(body.find(R"("max_tokens":3)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("temperature":0.0)"), std::string::npos) << body;
  // The prompt is written as a JSON string first, so that its newlines are escaped the same way as
  // in the body.
  EXPECT_NE(body.find(json::to_compact(json::Value(prompt))), std::string::npos) << body;

  struct Case {
    std::uint64_t top_n;
    std::vector<std::uint64_t> indices;
  };
  // A top_n of 0 means an empty ranking, not "no limit", and 9 with four documents returns all
  // four. With 2 the cut falls between the tied a and d and keeps a, so ties are settled before
  // cutting.
  for (const Case& c : std::vector<Case>{{0, {}}, {2, {1, 0}}, {9, {1, 0, 3, 2}}}) {
    auto request = documents({"a", "b", "c", "d"}, "acme/judge:1");
    request.top_n = c.top_n;
    auto cut = bench.run(request);
    ASSERT_TRUE(cut) << cut.error().display();
    EXPECT_EQ(indices(*cut), c.indices) << c.top_n;
    EXPECT_EQ(cut->model_used, "Acme-Judge");
  }
}

TEST(Rerank, TheNameIsLookedUpBeforeTheIdAndAnEmptyInstructionIsKept) {
  RerankBench bench;
  // The second model's id equals the first one's name, so "acme-judge" could mean either and the
  // result shows which lookup comes first.
  register_model_schema(bench.engine->registry, bench.provider.model("Acme-Judge", "Other"));
  auto request = documents({"b"}, "acme-judge");  // Acme-Judge's name, Other's id in other case
  request.instruction = "";
  auto by_name = bench.run(request);
  ASSERT_TRUE(by_name) << by_name.error().display();
  EXPECT_EQ(by_name->model_used, "Acme-Judge");
  // The raw body is searched, so the newline appears as a backslash and an n. Nothing stands
  // between the label and it: an empty instruction is not replaced by the default one.
  EXPECT_NE(bench.provider.requests()[0].body.find("<Instruct>: \\n<Query>: q"), std::string::npos);
  auto by_id = bench.run(documents({"b"}, "Acme-Judge"));  // a name first, also in exact case
  EXPECT_EQ(by_id->model_used, "Acme-Judge");
}

TEST(Rerank, ErrorsComeWithoutARankingAndAFailurePartWayStopsTheCall) {
  RerankBench bench;
  register_model_schema(
      bench.engine->registry,
      bench.provider.model("acme/plain:1", "Plain-Reranker", {formats::ModelCapability::generate}));
  // No documents means success even without a model, while the first case below fails for the same
  // missing model once there is a document. The empty result also leaves out model_used.
  auto empty = bench.run(documents({}, std::nullopt));
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::write_compact(*empty), R"({"ranked":[]})");
  struct Case {
    std::optional<std::string> model;
    std::string error;
  };
  // In the first case Acme-Judge is registered and can rerank, yet a request that names no model
  // does not pick it.
  for (const Case& c : std::vector<Case>{
           {std::nullopt,
            "inference failed: no reranker model available \u2014 pull a Qwen3-Reranker model "
            "first"},
           {"nope", "inference failed: rerank: unknown reranker model nope"},
           {"plain-reranker",
            "inference failed: model Plain-Reranker does not declare the Rerank capability"}}) {
    auto failed = bench.run(documents({"a"}, c.model));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.error);
  }
  EXPECT_TRUE(bench.provider.requests().empty());

  // The third document gets the 500. Three requests in the end mean that documents are judged one
  // after another, that the failed one is not retried and that the last two are never sent; the
  // two scores already obtained are dropped.
  auto part_way = bench.run(documents({"b", "b", "fail", "b", "b"}, "Acme-Judge"));
  ASSERT_FALSE(part_way);
  EXPECT_TRUE(part_way.error().display().find("judge is down") != std::string::npos)
      << part_way.error().display();
  EXPECT_EQ(bench.provider.requests().size(), 3u);
}

TEST(Rerank, ALocalRerankerIsAnsweredByTheModelInTheSlot) {
  EngineHome home;
  auto engine = new_inference_engine(home.config());
  // The reranker's name is accepted without being registered here, so the call gets as far as the
  // slot and fails because nothing is loaded.
  auto empty_slot = async::block_on(rerank(engine, documents({"a"}, "Qwen3-Reranker-0.6B")));
  ASSERT_FALSE(empty_slot.value());
  EXPECT_EQ(empty_slot.value().error().display(), "model not found: Qwen3-Reranker-0.6B");

  // The model installed and loaded is the plain Qwen3-0.6B, not the reranker: the slot's model
  // does the judging. Favouring 'y' makes its reply predictable.
  testing::install_tiny_model(home.models(), "Qwen3-0.6B", testing::favouring('y'));
  ASSERT_TRUE(async::block_on(ensure_local_generation_backend(engine, "Qwen3-0.6B")).value());
  auto answered = async::block_on(rerank(engine, documents({"a", "b"}, "qwen3-reranker-0.6b")));
  ASSERT_TRUE(answered.value()) << answered.value().error().display();
  // A reply of "yyy" is neither yes nor no, so both documents tie and keep their order.
  EXPECT_EQ(indices(*answered.value()), (std::vector<std::uint64_t>{0, 1}));  // "yyy": 0.5 each
  // The result names the reranker that was asked for, not the model that did the work.
  EXPECT_EQ(answered.value()->model_used, "Qwen3-Reranker-0.6B");
}

}  // namespace
}  // namespace kel::inference
