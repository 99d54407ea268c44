// The compaction phase and the consolidation pass over crafted Turn and
// Summary nodes, with and without the scripted model.
#include <gtest/gtest.h>

#include "core/trace.h"
#include "memgine_test_support.h"
#include "scripted_model.h"

namespace kel::memgine {
namespace {

using testing::add_fact;
using testing::crafted;
using testing::run;
using testing::ScriptedModel;

// Turns embed alike (they cluster into one chunk); the fact "k: v" is orthogonal to them.
std::shared_ptr<ScriptedModel> alike_turns_model() {
  auto model = std::make_shared<ScriptedModel>();
  // A unit vector (0.64 + 0.36 = 1), so any two turns have product 1.
  model->default_vector = {0.8f, 0.6f};
  // 0.8 * 0.6 - 0.6 * 0.8 = 0, so this fact cannot make a turn count as redundant.
  model->vectors["k: v"] = {0.6f, -0.8f};
  return model;
}

// A turn whose content is `text` padded with spaces to `tokens` * 4 bytes.
NodeIndex turn(Memgine& m, std::int64_t seconds, std::string text, std::size_t tokens = 200) {
  // The larger of the two sizes is used so that padding never cuts a longer text. With the default
  // of 200 tokens a turn has 800 bytes, which lets the tests set the budget use by counting turns.
  text.resize(std::max(text.size(), tokens * 4), ' ');
  return crafted(m, NodeKind::Turn, "turn", text, seconds);
}

// The turns are one second apart, so creation order is also time order, and they share one text of
// low importance.
std::vector<NodeIndex> plain_turns(Memgine& m, std::size_t count, std::int64_t first = 1000,
                                   std::size_t tokens = 200) {
  std::vector<NodeIndex> turns;
  for (std::size_t i = 0; i < count; ++i)
    turns.push_back(turn(m, first + static_cast<std::int64_t>(i), "turn text", tokens));
  return turns;
}

std::size_t count_kind(const Memgine& m, NodeKind kind) {
  std::size_t count = 0;
  // The loop runs over slots, not live nodes: a removed node leaves a slot for which node() gives
  // null.
  for (NodeIndex i = 0; i < m.graph.slot_count(); ++i)
    if (const MemoryNode* n = m.graph.node(i); n && n->kind == kind) ++count;
  return count;
}

// Every Next edge joins neighbours in time, once; the chain ends at last_sequence_node.
void expect_one_chain(const Memgine& m) {
  std::vector<std::pair<core::Timestamp, NodeIndex>> timed;
  for (NodeIndex i = 0; i < m.graph.slot_count(); ++i) {
    const MemoryNode* n = m.graph.node(i);
    if (n && (n->kind == NodeKind::Turn || n->kind == NodeKind::Summary) && n->created_at)
      timed.emplace_back(*n->created_at, i);
  }
  // Nodes with equal times keep their slot order, which makes the expected chain definite.
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Multisets, so that an edge inserted twice differs from the expected single one.
  std::multiset<std::pair<NodeIndex, NodeIndex>> next_edges, expected;
  for (EdgeIndex e = 0; e < m.graph.edge_slot_count(); ++e)
    if (auto edge = m.graph.edge(e); edge && edge->edge->kind == EdgeKind::Next)
      next_edges.emplace(edge->source, edge->target);
  for (std::size_t k = 1; k < timed.size(); ++k)
    expected.emplace(timed[k - 1].second, timed[k].second);
  EXPECT_EQ(next_edges, expected);
  if (!timed.empty()) {
    EXPECT_EQ(m.graph.last_sequence_node(), timed.back().second);
  }
}

// It carries three facts, so each chunk answered with it adds 3 to the extracted count.
const char* kChunkReply =
    "```json\n{\"summary\": \"They met.\", \"key_facts\": [\"a\", \"b\", \"c\"]}\n```";

TEST(CompactConversation, BelowTheSoftThresholdNothingChanges) {
  Memgine m = memgine_new();
  plain_turns(m, 12, 1000, 138);  // 1656 of 2400 tokens: 69 %
  core::ScopedTraceCapture capture;
  CompactionStats stats = run(m.compact_conversation());
  EXPECT_EQ(stats.tokens_before, 1656u);
  EXPECT_EQ(stats.tokens_after, 1656u);
  EXPECT_EQ(stats.turns_summarized + stats.summaries_created + stats.redundant_dropped, 0u);
  EXPECT_EQ(m.graph.node_count(), 12u);
  // Nothing was summarised or dropped, so no completion event may appear.
  EXPECT_TRUE(capture.events().empty());
}

TEST(CompactConversation, SummarisesUnimportantOldTurnsThroughTheModel) {
  auto model = alike_turns_model();
  Memgine m = with_inference_engine(memgine_new(), model);
  std::vector<NodeIndex> turns = plain_turns(m, 10);  // 2000 tokens: over soft, under hard
  NodeIndex kept_by_edges = turns[2];
  add_fact(m, "f", "k", "v");
  // The number 10 is the fact's node index, because the ten turns took 0 to 9 before it. With its
  // two Next edges the turn has four edges at 0.1 each, which lifts it above the 0.3 limit.
  insert_crafted_edge(m, kept_by_edges, 10, EdgeKind::RelatedTo, 1.0f);  // 4 edges: 0.4
  insert_crafted_edge(m, 10, kept_by_edges, EdgeKind::RelatedTo, 1.0f);
  model->reply(kChunkReply);
  // Taken before the run, so that the creation times of the new facts can be compared with it
  // below.
  core::Timestamp started = core::now_utc();
  core::ScopedTraceCapture capture;
  CompactionStats stats = run(m.compact_conversation());

  EXPECT_EQ(stats.turns_summarized, 3u);  // turns 0, 1 and 3; turns 4 to 9 are recent
  EXPECT_EQ(stats.summaries_created, 1u);
  EXPECT_EQ(stats.facts_extracted, 3u);
  ASSERT_EQ(model->generations.size(), 1u);
  const auto& request = model->generations[0];
  EXPECT_TRUE(request.prompt.starts_with("Summarize the following conversation turns"));
  EXPECT_EQ(request.params.temperature, 0.2);
  EXPECT_EQ(request.params.top_p, 0.9);
  EXPECT_EQ(request.params.max_tokens, 1024u);
  // The request names no model and leaves that choice to the engine.
  EXPECT_FALSE(request.model.has_value());
  EXPECT_TRUE(m.graph.is_live(kept_by_edges));
  for (int i = 0; i < 3; ++i) {
    // The id holds the time of the chunk's earliest turn, 1000, and the position of the fact in
    // the reply.
    auto fact = m.graph.get_by_id("compacted:conv:1000:" + std::to_string(i));
    ASSERT_TRUE(fact) << i;
    EXPECT_EQ(fact->second->key, "conversation_extract");
    EXPECT_GE(*fact->second->created_at, started);  // the ingestion time, not the chunk's
  }
  EXPECT_EQ(count_kind(m, NodeKind::Turn), 7u);
  EXPECT_EQ(count_kind(m, NodeKind::Summary), 1u);
  // Removing turns 0, 1 and 3 cuts the chain in several places, so this checks that the survivors
  // and the new summary were linked again in time order.
  expect_one_chain(m);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "conversation compaction completed");
  // the turns were embedded first; the summary and facts by the final flush
  EXPECT_EQ(model->embeddings.size(), 2u);
  EXPECT_TRUE(m.embed_queue.empty());
}

TEST(CompactConversation, ImportanceOfATurn) {
  struct Case {
    std::string text;
    float importance;
  };
  // Each marked word adds 0.15 up to a cap of 0.5; a question mark, a digit and a long text add
  // 0.1 each. "we plan to commit" has two marked words and gets 0.3. The last row reaches the cap
  // and all three extras in capitals, so case does not matter. The expected values are written as
  // float sums because they are compared exactly.
  std::vector<Case> cases = {
      {"We decided to approve the budget?", 0.15f * 3 + 0.1f},
      {"we plan to commit", 0.3f},
      {"nothing to see here", 0.0f},
      {"page 7 of it", 0.1f},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
       "fifteen sixteen seventeen eighteen nineteen twenty twentyone",
       0.1f},
      {"decided agreed will should must need to budget", 0.5f},
      {"DECIDED AGREED WILL SHOULD MUST NEED TO? 1 " + std::string(100, 'x') +
           " a b c d e f g h i j k l m n o p q r s t u",
       0.5f + 0.1f + 0.1f + 0.1f},
  };
  for (const Case& c : cases) EXPECT_EQ(text_importance(c.text), c.importance) << c.text;
}

// The limit is exclusive: 2 * 0.15 = 0.3 is enough to stay. The other six turns are kept as recent
// ones, whatever their text.
TEST(CompactConversation, ATurnOfImportanceExactlyPointThreeStays) {
  Memgine m = memgine_new();
  plain_turns(m, 0);
  for (int i = 0; i < 10; ++i) turn(m, 1000 + i, i < 4 ? "we plan to commit" : "recent");
  CompactionStats stats = run(m.compact_conversation());
  EXPECT_EQ(stats.turns_summarized, 0u);
  EXPECT_EQ(stats.redundant_dropped, 0u);
  EXPECT_EQ(m.graph.node_count(), 10u);
}

TEST(CompactConversation, DropsRedundantTurnsThenSummarisesTheLowerHalf) {
  Memgine m = memgine_new();  // no model: only vectors from earlier runs count
  NodeIndex fact = add_fact(m, "f", "k", "v");
  // With one component, the product of two vectors is just the product of two numbers, so the
  // values set below are the similarities themselves.
  m.embeddings[fact] = {1.0f};
  NodeIndex t0 = turn(m, 1000, "we plan to commit 7");   // 0.4, product exactly 0.85
  NodeIndex t1 = turn(m, 1001, "we plan to commit 7");   // product 0.86: redundant
  NodeIndex t2 = turn(m, 1002, "we plan to commit");     // 0.3
  NodeIndex t3 = turn(m, 1003, "we plan to commit? 7");  // 0.5
  NodeIndex t4 = turn(m, 1004, "we must plan");          // 0.3
  m.embeddings[t0] = {0.85f};
  m.embeddings[t1] = {0.86f};
  // These later turns fill the six recent places and leave t0 to t4 as the candidates.
  plain_turns(m, 6, 2000);  // 11 turns, 2200 tokens; 2000 after the drop, still over soft
  // Copied before the run, because the two nodes are removed and their slots may be taken by
  // others.
  std::string c2 = m.graph.node(t2)->content, c4 = m.graph.node(t4)->content;
  CompactionStats stats = run(m.compact_conversation());
  EXPECT_EQ(stats.redundant_dropped, 1u);
  // the summary takes the dropped turn's slot and inherits nothing of it
  EXPECT_EQ(m.graph.node(t1)->kind, NodeKind::Summary);
  EXPECT_EQ(stats.turns_summarized, 2u);  // half of four scored turns, least important first
  EXPECT_FALSE(m.graph.is_live(t2) || m.graph.is_live(t4));
  // With t1 gone the scores are 0.4, 0.3, 0.5 and 0.3. The two at 0.3 go; 0.4 and 0.5 stay.
  EXPECT_TRUE(m.graph.is_live(t0) && m.graph.is_live(t3));
  ASSERT_EQ(count_kind(m, NodeKind::Summary), 1u);
  // Without a model, a chunk of two turns becomes their contents joined by a space, earlier one
  // first.
  EXPECT_EQ(m.graph.node(t1)->content, c2 + " " + c4);
  EXPECT_TRUE(m.embed_queue.empty());
  // The vector of t1 must go with its turn, or the summary now in that slot would be matched by
  // it.
  EXPECT_EQ(m.embeddings.size(), 2u);  // the fact's and t0's
  expect_one_chain(m);
}

// Six turns of 500 tokens make 3000 against a budget of 2400, yet all six count as recent. The
// older summary is the only thing left to shrink, and it is replaced by the facts found in it.
TEST(CompactConversation, SixTurnsAreKeptButSummariesArePromoted) {
  Memgine m = memgine_new();
  plain_turns(m, 6, 1000, 500);  // far over budget
  NodeIndex summary = crafted(m, NodeKind::Summary, "summary",
                              "A [...3 turns summarized: We decided to ship....] B", 900);
  CompactionStats stats = run(m.compact_conversation());
  EXPECT_EQ(stats.turns_summarized, 0u);
  EXPECT_EQ(stats.summaries_promoted, 1u);
  EXPECT_EQ(stats.facts_extracted, 1u);
  EXPECT_FALSE(m.graph.is_live(summary));
  EXPECT_EQ(count_kind(m, NodeKind::Turn), 6u);
  bool found = false;
  for (const NodeRef& f : m.current_facts()) {
    // Searched by content, since only the prefix of the id is fixed here.
    if (f.second->content != "3 turns summarized: We decided to ship.") continue;
    found = true;
    EXPECT_TRUE(f.second->id->starts_with("compacted:summary:"));
  }
  EXPECT_TRUE(found);
  // The removed summary was the oldest link, so the chain now has to begin at the first turn.
  expect_one_chain(m);
}

TEST(CompactConversation, PromotionFollowsTheRatioBeforeRemoval) {
  auto model = alike_turns_model();
  Memgine m = with_inference_engine(memgine_new(), model);
  plain_turns(m, 12);  // 2400 tokens: at the hard threshold; 1200 after summarising six
  // The replies are used in order: the first answers the chunk of old turns, the second the fact
  // extraction from summaries. Together they give 3 + 2 = 5 facts.
  model->reply(kChunkReply);
  model->reply("{\"summary\": \"x\", \"key_facts\": [\"p\", \"q\"]}");
  CompactionStats stats = run(m.compact_conversation());
  EXPECT_EQ(stats.turns_summarized, 6u);
  // By the end of the first step the use has fallen to about half the budget. That the promotion
  // still runs shows that it goes by the ratio measured earlier.
  EXPECT_EQ(stats.summaries_promoted, 1u);
  EXPECT_EQ(stats.facts_extracted, 5u);
  EXPECT_LT(stats.tokens_after, stats.tokens_before);
  ASSERT_EQ(model->generations.size(), 2u);
  // The only summary handed on is the one made in this same run, and it is gone again afterwards.
  EXPECT_EQ(model->generations[1].prompt,
            fact_extraction_prompt(std::vector<std::string>{"They met."}));
  EXPECT_EQ(count_kind(m, NodeKind::Summary), 0u);
  EXPECT_EQ(count_kind(m, NodeKind::Turn), 6u);
}

// The three early turns form one chunk. After the model's failure the first and last are kept and
// the middle one is cut to "We agreed.", which also becomes the single fact. An error from the
// model therefore costs neither the summary nor the run.
TEST(CompactConversation, AFailingModelFallsBackToExtractiveSummaries) {
  auto model = alike_turns_model();
  Memgine m = with_inference_engine(memgine_new(), model);
  turn(m, 1000, "first");
  turn(m, 1001, "We agreed. Chat");
  turn(m, 1002, "last");
  plain_turns(m, 6, 2000, 250);
  model->fail("offline");
  CompactionStats stats = run(m.compact_conversation());
  EXPECT_EQ(stats.summaries_created, 1u);
  EXPECT_EQ(stats.facts_extracted, 1u);
  EXPECT_TRUE(m.graph.get_by_id("compacted:conv:1000:0"));
}

// The report is written in full even with nothing to do. Coverage is 0.0 rather than a division by
// zero facts, and the span is opened all the same.
TEST(Consolidate, EmptyMemoryGivesAReportOfZeros) {
  Memgine m = memgine_new();
  core::ScopedTraceCapture capture;
  auto report = run(m.consolidate());
  EXPECT_EQ(formats::write_consolidation_report_json(report),
            "{\"expired_pruned\":0,\"superseded_gc\":0,\"stale_embeddings_removed\":0,"
            "\"nodes_embedded\":0,\"domains_evolved\":[],\"total_nodes\":0,\"total_edges\":0,"
            "\"embedding_coverage\":0.0,\"trajectory_insights\":0,\"model_insights\":0,"
            "\"turns_compacted\":0,\"summaries_created\":0,\"conv_facts_extracted\":0}");
  ASSERT_EQ(capture.spans().size(), 1u);
  EXPECT_EQ(capture.spans()[0].name, "memgine.consolidate");
  EXPECT_EQ(capture.spans()[0].target, "kel_memgine::engine");
}

TEST(Consolidate, CollectsOldVersionsAndCountsTheirVectorsAsStale) {
  Memgine m = memgine_new();
  NodeIndex a = add_fact(m, "a", "city", "one");
  // Passing the id "a" makes this a new version of that fact, and "c" below does the same to "b".
  NodeIndex b = m.ingest_fact("b", "city", "two", "user", "peer", testing::at(1), "global",
                              std::string("a"), {}, false);
  NodeIndex c = m.ingest_fact("c", "city", "three", "user", "peer", testing::at(2), "global",
                              std::string("b"), {}, false);
  NodeIndex orphan = crafted(m, NodeKind::Superseded, "x", "orphaned version");
  NodeIndex stale = crafted(m, NodeKind::Stale, "y", "stale derivation");
  m.embeddings[a] = {1.0f};
  m.embeddings[c] = {1.0f};
  m.embeddings[4000] = {1.0f};  // a vector without a node
  auto report = run(m.consolidate());
  // The three are a, the orphan and the stale node. Fact b is superseded too, but it is the direct
  // predecessor of the current version c and is kept.
  EXPECT_EQ(report.superseded_gc, 3u);
  EXPECT_FALSE(m.graph.is_live(a) || m.graph.is_live(orphan) || m.graph.is_live(stale));
  EXPECT_TRUE(m.graph.is_live(b) && m.graph.is_live(c));
  // The vectors of a, collected just before, and of index 4000. This count depends on vectors
  // being checked after the nodes are removed.
  EXPECT_EQ(report.stale_embeddings_removed, 2u);
  EXPECT_EQ(report.total_nodes, 2u);
  EXPECT_EQ(report.total_edges, m.graph.edge_count());
  EXPECT_EQ(report.embedding_coverage, 1.0);  // one vector, one current fact
  EXPECT_EQ(report.trajectory_insights + report.model_insights, 0u);
}

// As with facts, one previous version is kept: v1 goes and v2 stays. All three share one name, so
// removing v1 must not disturb the id lookup, which has to lead to v3.
TEST(Consolidate, ThinnedSkillChainKeepsTheNewestReachable) {
  Memgine m = memgine_new();
  formats::SkillTrigger trigger{"", "", {}};
  NodeIndex v1 = m.ingest_skill("s", "v1", "p", trigger, "d", std::nullopt);
  NodeIndex v2 = m.ingest_skill("s", "v2", "p", trigger, "d", std::string("s"));
  NodeIndex v3 = m.ingest_skill("s", "v3", "p", trigger, "d", std::string("s"));
  auto report = run(m.consolidate());
  EXPECT_EQ(report.superseded_gc, 1u);
  EXPECT_FALSE(m.graph.is_live(v1));
  EXPECT_TRUE(m.graph.is_live(v2));
  auto current = m.graph.get_by_id("skill:s");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->first, v3);
}

TEST(PruneExpired, AnExpiryEqualToNowHasPassed) {
  Memgine m = memgine_new();
  core::Timestamp now{5000, 10};
  NodeIndex due = crafted(m, NodeKind::Fact, "k", "due");
  NodeIndex later = crafted(m, NodeKind::Fact, "k", "later");
  m.graph.node_mut(due)->expires_at = now;
  // Later than now by the smallest step of the second component, so the pair of nodes brackets the
  // limit.
  m.graph.node_mut(later)->expires_at = core::Timestamp{5000, 11};
  m.prune_expired(now);
  EXPECT_FALSE(m.graph.is_live(due));
  EXPECT_TRUE(m.graph.is_live(later));
  // consolidate takes no time from the test, so the expiry is moved far into the past to be due
  // under its own clock.
  m.graph.node_mut(later)->expires_at = core::Timestamp{0, 0};
  auto report = run(m.consolidate());
  EXPECT_EQ(report.expired_pruned, 1u);
}

TEST(Consolidate, NodesEmbeddedCountsOnlyTheFinalFlush) {
  auto model = std::make_shared<ScriptedModel>();
  Memgine m = with_inference_engine(memgine_new(), model);
  add_fact(m, "a", "k", "1");
  add_fact(m, "b", "k", "2");
  // There are no turns to compact, so both queued facts wait for the final flush and are counted
  // there.
  EXPECT_EQ(run(m.consolidate()).nodes_embedded, 2u);

  auto busy_model = alike_turns_model();
  Memgine busy = with_inference_engine(memgine_new(), busy_model);
  add_fact(busy, "a", "k", "v");
  plain_turns(busy, 10);
  busy_model->reply(kChunkReply);
  auto report = run(busy.consolidate());
  // All four turns older than the six recent ones go, since here no extra edges raise the
  // importance of one.
  EXPECT_EQ(report.turns_compacted, 4u);
  EXPECT_EQ(report.summaries_created, 1u);
  EXPECT_EQ(report.conv_facts_extracted, 3u);
  EXPECT_EQ(report.nodes_embedded, 0u);            // the phase's own flushes embedded everything
  EXPECT_EQ(report.stale_embeddings_removed, 4u);  // the vectors of the summarised turns
  EXPECT_GT(busy.embeddings.size(), 0u);
}

TEST(Consolidate, OffersEvolutionWithoutEventsSoNothingEvolves) {
  auto model = std::make_shared<ScriptedModel>();
  Memgine m = with_inference_engine(memgine_new(), model);
  // Five failures and no success give the domain a reason to evolve, so the empty result below is
  // not due to a lack of failures.
  m.domain_outcomes["web"] = {0, 5, std::nullopt};
  auto report = run(m.consolidate());
  EXPECT_TRUE(report.domains_evolved.empty());
  EXPECT_TRUE(model->generations.empty());
  // The counters are left as they were, so the failures still count towards a later attempt.
  EXPECT_EQ(m.domain_outcomes["web"].failures, 5u);
}

}  // namespace
}  // namespace kel::memgine
