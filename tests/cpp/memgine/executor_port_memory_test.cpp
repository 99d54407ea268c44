// The executor over a real memory engine: "memory.consolidate" returns the
// report and records its event, the "infer" context is built after the
// embedding flush, and the learning hooks distil skills from a run.
#include <gtest/gtest.h>

#include "engine/action_dispatch.h"
#include "engine_test_support.h"
#include "memgine/executor_port_memory.h"
#include "memgine_test_support.h"
#include "scripted_model.h"

namespace kel::memgine {
namespace {

using engine::EngineAttachments;
using engine::testing::Harness;
using engine::testing::tool_call;

// Keeps the parameters of each inference call and answers with a fixed string, so a test can look
// at the context that dispatch put into a call without a real model behind it.
class RecordingInference final : public engine::InferenceTools {
 public:
  std::vector<json::Value> calls;
  async::Task<Result<json::Value>> run_tool(const std::string&,
                                            const json::Value& parameters) override {
    calls.push_back(parameters);
    co_return json::Value("answer");
  }
};

TEST(MemgineMemory, ConsolidateActionReturnsTheReportAndRecordsItsEvent) {
  Memgine m = memgine_new();
  // c names b and b names a, so the memory holds one current fact at the head of a chain of two
  // superseded versions. Consolidation has something to collect only because the chain is that
  // long.
  testing::add_fact(m, "a", "city", "one");
  m.ingest_fact("b", "city", "two", "user", "peer", testing::at(1), "global", std::string("a"), {},
                false);
  m.ingest_fact("c", "city", "three", "user", "peer", testing::at(2), "global", std::string("b"),
                {}, false);
  EngineAttachments attachments;
  attachments.memory = executor_port_memory(std::move(m));
  Harness h(std::move(attachments));
  auto outcome = engine::testing::run(
      engine::dispatch_action(h.runtime, tool_call("x", "memory.consolidate")));
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // The exact text pins the names, order and number forms of the report's thirteen fields. One
  // superseded fact is collected, which leaves 3 - 1 = 2 nodes, and with no inference engine
  // attached nothing is embedded, so coverage is 0.0.
  EXPECT_EQ(json::to_compact(outcome.value()),
            R"({"conv_facts_extracted":0,"domains_evolved":[],"embedding_coverage":0.0,)"
            R"("expired_pruned":0,"model_insights":0,"nodes_embedded":0,)"
            R"("stale_embeddings_removed":0,"summaries_created":0,"superseded_gc":1,)"
            R"("total_edges":2,"total_nodes":2,"trajectory_insights":0,"turns_compacted":0})");
  // An ASSERT, because the next line indexes the first event and must not run on an empty log.
  ASSERT_EQ(h.log().event_count(), 1u);
  const auto& event = h.log().events()[0];
  EXPECT_EQ(event.kind, eventlog::EventKind::consolidated);
  // The event carries seven of the report's thirteen fields: coverage, extracted conversation
  // facts, both insight counts, summaries and compacted turns stay out of the log.
  EXPECT_EQ(json::to_compact(json::Value(event.data)),
            R"({"domains_evolved":[],"expired_pruned":0,"nodes_embedded":0,)"
            R"("stale_embeddings_removed":0,"superseded_gc":1,"total_edges":2,"total_nodes":2})");
}

// Each inference action is a one-message request: the second carries the fact the first placed.
TEST(MemgineMemory, InferContextIsBuiltAfterTheEmbeddingFlushAndKeepsEveryFact) {
  auto model = std::make_shared<testing::ScriptedModel>();
  Memgine m = with_inference_engine(memgine_new(), model);
  // The engine is attached before this fact is added, since ingestion queues a fact for embedding
  // only when a handle is present. The queue still holds it when the first action is dispatched.
  testing::add_fact(m, "a", "city", "Paris is the capital");
  auto memory = executor_port_memory(std::move(m));
  auto inference = std::make_shared<RecordingInference>();
  EngineAttachments attachments;
  attachments.memory = memory;
  attachments.inference = inference;
  Harness h(std::move(attachments));
  for (const char* tool : {"infer", "infer.grounded"}) {
    auto outcome = engine::testing::run(engine::dispatch_action(
        h.runtime, tool_call("x", tool, {{"prompt", "which city is the capital"}})));
    ASSERT_TRUE(outcome.ok()) << outcome.error();
  }
  // Two actions make one embedding request: the first flush empties the queue and the second finds
  // nothing left to embed.
  EXPECT_EQ(model->embeddings.size(), 1u);
  EXPECT_EQ(memory->memgine().embeddings.size(), 1u);
  ASSERT_EQ(inference->calls.size(), 2u);
  for (const auto& call : inference->calls) {
    // The tool calls passed just a prompt, so the context member must have been added on the way
    // to the inference tools.
    ASSERT_TRUE(call.contains("context"));
    EXPECT_NE(call["context"].get<std::string>().find("Paris is the capital"), std::string::npos);
  }
}

TEST(MemgineMemory, LearningHooksDistilSkillsFromARun) {
  auto model = std::make_shared<testing::ScriptedModel>();
  // The scripted answer to the distillation request: an array with one skill, which names no
  // platform.
  model->reply(
      R"([{"name":"read_first","description":"d","when_to_apply":"w","scope":"global",)"
      R"("source":"success","domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]}}])");
  auto memory = executor_port_memory(with_inference_engine(memgine_new(), model));
  EngineAttachments attachments;
  attachments.memory = memory;
  attachments.learning_enabled = true;
  Harness h(std::move(attachments), {"lookup"});
  h.callback->on("lookup",
                 [](const json::Value&) -> Result<json::Value> { return json::Value("found"); });
  ir::ActionProposal proposal;
  proposal.id = "p";
  proposal.actions = {tool_call("a1", "lookup", {{"q", "x"}})};
  engine::testing::execute(h.runtime, proposal);
  ASSERT_EQ(model->generations.size(), 1u);
  // The prompt lists the run's trace by action id and tool name, so the model can tell which step
  // did what.
  EXPECT_NE(model->generations[0].prompt.find("- [a1] tool=lookup, data="), std::string::npos);
  auto stored = memory->memgine().graph.get_by_id("skill:read_first");
  ASSERT_TRUE(stored);
  // The reply gave no platform, so "distilled" is set by the memory and marks where the skill came
  // from.
  EXPECT_EQ(skill_meta_from_node(*stored->second)->platform, "distilled");
  bool distilled_event = false;
  // The run logs other events as well, so the whole log is searched and the position of this one
  // is left open.
  for (const auto& e : h.log().events())
    distilled_event |= e.kind == eventlog::EventKind::skill_distilled;
  EXPECT_TRUE(distilled_event);
}

}  // namespace
}  // namespace kel::memgine
