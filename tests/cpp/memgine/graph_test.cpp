// The memory graph (slot reuse, edges, the Next chain, supersede, the kept
// fact count) and the engine's configuration and lifecycle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "memgine/content_type.h"
#include "memgine_test_support.h"

namespace kel::memgine {
namespace {

using testing::add_fact;
using testing::crafted;
using testing::out_edges;

// A node with nothing but a key. It has no id, and its kind stays at the default, which the
// Supersede test shows to be Fact.
MemoryNode plain(const std::string& key) {
  MemoryNode n;
  n.key = key;
  return n;
}

// Freed slots form a stack. The six nodes take slots 0 to 5; after 3 and then 5 are freed, the
// next nodes get 5, then 3, and with the stack empty the graph grows to slot 6. An index held
// across a removal may therefore name a different node later.
TEST(MemoryGraph, FreedSlotsAreReusedNewestFirst) {
  MemoryGraph g;
  for (int i = 0; i < 6; ++i) g.add_node(plain(std::string("n").append(std::to_string(i))));
  g.remove_node(3);
  EXPECT_EQ(g.add_node(plain("x")), 3u);
  g.remove_node(3);
  g.remove_node(5);
  EXPECT_EQ(g.add_node(plain("y")), 5u);
  EXPECT_EQ(g.add_node(plain("z")), 3u);
  EXPECT_EQ(g.add_node(plain("w")), 6u);
  // Removing an index that was not handed out gives an empty result instead of failing.
  EXPECT_FALSE(g.remove_node(42).has_value());
}

TEST(MemoryGraph, RemovingANodeUnlinksItsEdgesAtBothEnds) {
  MemoryGraph g;
  NodeIndex a = g.add_node(plain("a")), b = g.add_node(plain("b")), c = g.add_node(plain("c"));
  core::Timestamp t{};
  g.add_edge(a, b, {t, 1.0f, EdgeKind::DependsOn});
  g.add_edge(b, c, {t, 1.0f, EdgeKind::RelatedTo});
  g.add_edge(c, b, {t, 1.0f, EdgeKind::RelatedTo});
  g.add_edge(a, c, {t, 1.0f, EdgeKind::RelatedTo});
  // A self-loop is both an outgoing and an incoming edge of b, so removal meets it from both sides
  // and must free and count it once. Four of the five edges touch b, hence 5 - 4 = 1 remains.
  g.add_edge(b, b, {t, 1.0f, EdgeKind::RelatedTo});
  ASSERT_EQ(g.edge_count(), 5u);
  g.remove_node(b);
  EXPECT_EQ(g.edge_count(), 1u);
  EXPECT_EQ(out_edges(g, a),
            (std::vector<std::pair<EdgeKind, NodeIndex>>{{EdgeKind::RelatedTo, c}}));
  EXPECT_TRUE(out_edges(g, c).empty());
  // Edge slots are reused too.
  NodeIndex d = g.add_node(plain("d"));
  g.add_edge(d, a, {t, 1.0f, EdgeKind::RelatedTo});
  // Five edges took five slots and the removal freed four of them, so the new edge must fit into
  // one of those. A sixth slot would mean that freed ones are lost.
  EXPECT_LT(g.edge_slot_count(), 6u);
}

TEST(MemoryGraph, TurnsAndSummariesChainWithNextEdgesAcrossOtherNodes) {
  Memgine m = memgine_new();
  // The fact takes the slot between the two summaries but no place in the chain: the link goes
  // from the last turn or summary to the next one, whatever was stored in between.
  NodeIndex s1 = crafted(m, NodeKind::Summary, "summary", "one");
  add_fact(m, "f", "k", "a fact in between");
  NodeIndex s2 = crafted(m, NodeKind::Summary, "summary", "two");
  NodeIndex t3 = crafted(m, NodeKind::Turn, "user", "three");
  using Edges = std::vector<std::pair<EdgeKind, NodeIndex>>;
  EXPECT_EQ(out_edges(m.graph, s1), (Edges{{EdgeKind::Next, s2}}));
  EXPECT_EQ(out_edges(m.graph, s2), (Edges{{EdgeKind::Next, t3}}));
  EXPECT_EQ(m.graph.last_sequence_node(), t3);
}

TEST(MemoryGraph, Supersede) {
  Memgine m = memgine_new();
  NodeIndex old = add_fact(m, "old", "k", "v1");
  NodeIndex dependent = m.ingest_fact("dep", "d", "uses old", "user", "peer", {}, "global",
                                      std::nullopt, {"old"}, false);
  MemoryNode derived;
  derived.kind = NodeKind::Derived;
  derived.id = "derived";
  // Two nodes point at the old fact with the same DerivedFrom edge and differ in kind, one Derived
  // and one Fact, so the test can show that the kind decides which of them is affected.
  NodeIndex derived_index = insert_crafted_node(m, derived);
  MemoryNode fact_derived;
  fact_derived.id = "plain";
  NodeIndex plain_index = insert_crafted_node(m, fact_derived);
  insert_crafted_edge(m, derived_index, old, EdgeKind::DerivedFrom, 1.0f);
  insert_crafted_edge(m, plain_index, old, EdgeKind::DerivedFrom, 1.0f);
  NodeIndex fresh = add_fact(m, "new", "k2", "v2");
  // Counted after all the setup, so that the unknown id below can be shown to add no edge.
  std::size_t edges = m.graph.edge_count();

  EXPECT_TRUE(m.graph.supersede(fresh, "nobody").empty());
  EXPECT_EQ(m.graph.edge_count(), edges);

  auto affected = m.graph.supersede(fresh, "old");
  // The result holds the superseded node itself, the fact that depends on it and the Derived node.
  // The plain fact is left out in spite of its DerivedFrom edge.
  EXPECT_EQ(affected, (std::set<NodeIndex>{old, dependent, derived_index}));
  EXPECT_EQ(m.graph.node(old)->kind, NodeKind::Superseded);
  EXPECT_EQ(m.graph.node(derived_index)->kind, NodeKind::Stale);
  EXPECT_EQ(m.graph.node(plain_index)->kind, NodeKind::Fact);
  // The dependent is reported as affected but keeps its kind; of the nodes reached through edges,
  // just the Derived one turns Stale.
  EXPECT_EQ(m.graph.node(dependent)->kind, NodeKind::Fact);
  // A second call marks it again and adds a second edge.
  m.graph.supersede(fresh, "old");
  std::size_t supersedes = 0;
  for (auto [kind, target] : out_edges(m.graph, fresh))
    supersedes += kind == EdgeKind::Supersedes && target == old;
  EXPECT_EQ(supersedes, 2u);
}

TEST(MemoryGraph, FactCountFollowsKindsRemovalsAndSlotReuse) {
  Memgine m = memgine_new();
  NodeIndex a = add_fact(m, "a", "k", "1");
  add_fact(m, "b", "k", "2");
  crafted(m, NodeKind::Environment, "env", "x");
  EXPECT_EQ(m.fact_count(), 2u);
  // The count is kept as kinds change rather than taken by a scan, so a kind must be changed
  // through set_kind; writing the field directly would leave the count behind.
  m.graph.set_kind(a, NodeKind::Superseded);
  EXPECT_EQ(m.fact_count(), 1u);
  m.graph.set_kind(a, NodeKind::Fact);
  m.remove_node(a);
  EXPECT_EQ(m.fact_count(), 1u);
  // A turn moves into the slot of the removed fact. The count stays at 1, so it follows the node's
  // kind and not the slot.
  EXPECT_EQ(crafted(m, NodeKind::Turn, "user", "reuses the slot"), a);
  EXPECT_EQ(m.fact_count(), 1u);
  // Checks the kept number against a list of the current facts, which would expose any drift from
  // the steps above.
  EXPECT_EQ(m.fact_count(), m.current_facts().size());
}

// Removing a node clears every table keyed by its index, and its id only
// while the id still names it.
TEST(MemoryGraph, RemovedNodeLeavesNothingForTheReusedSlot) {
  Memgine m = with_inference_engine(memgine_new(), hashed_word_embedder());
  NodeIndex first = add_fact(m, "same", "k", "first");
  NodeIndex second = add_fact(m, "x", "other", "second");
  // These tables are filled by hand for the first node, so that its removal has an entry to clear
  // in each of them.
  m.embeddings[first] = {1.0f};
  m.context_included.insert(first);
  m.graph.set_node_label(first, {"a", "b"});
  MemoryNode renamed;
  renamed.id = "same";  // takes the id over
  NodeIndex third = insert_crafted_node(m, renamed);
  m.remove_node(first);
  // The id now names the third node, so removing the first must not erase that mapping; the id is
  // dropped only when it still points at the removed index.
  EXPECT_EQ(m.graph.get_by_id("same")->first, third);
  EXPECT_EQ(m.embed_queue, (std::vector<NodeIndex>{second}));
  // The new fact gets the old index, so anything left behind under that index would now be taken
  // for its own.
  EXPECT_EQ(add_fact(m, "fresh", "k", "reuses"), first);
  EXPECT_FALSE(m.embeddings.contains(first));
  EXPECT_FALSE(m.context_included.contains(first));
  EXPECT_FALSE(m.graph.node_label(first));
  // One entry and not two: the removed node left the key's list before the new fact with the same
  // key joined it.
  EXPECT_EQ(m.graph.key_index().at("k"), (std::vector<NodeIndex>{first}));
}

TEST(MemgineConfig, Validation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The sum may miss 1.0 by a little: 1.009 passes and 1.02 does not. The sum is checked before
  // the thresholds, as the case with both faults reports the sum. Equal thresholds are refused.
  // NaN passes both checks, since ordered comparisons with it are false.
  struct Case {
    double identity, knowledge, conversation, environment, soft, hard;
    const char* error;  // null: valid
  } cases[] = {
      {0.05, 0.5, 0.3, 0.15, 0.7, 0.95, nullptr},
      {0.05, 0.5, 0.3, 0.17, 0.7, 0.95, "Layer fractions must sum to 1.0, got 1.02"},
      {0.05, 0.5, 0.3, 0.159, 0.7, 0.95, nullptr},  // sums to 1.0090000000000001
      {0.05, 1.0, 0.3, 0.15, 0.99, 0.95, "Layer fractions must sum to 1.0, got 1.5"},
      {0.05, 0.5, 0.3, 0.1499, 0.7, 0.95, nullptr},  // within the tolerance
      {0.5, 0.5, 0.3, 0.2, 0.7, 0.95, "Layer fractions must sum to 1.0, got 1.5"},
      {0.05, 0.5, 0.3, 0.15, 0.95, 0.95, "Soft threshold must be < hard threshold"},
      {0.05, nan, 0.3, 0.15, 0.7, 0.95, nullptr},
      {0.05, 0.5, 0.3, 0.15, nan, 0.95, nullptr},
  };
  for (const Case& c : cases) {
    MemgineConfig config;
    config.identity_fraction = c.identity;
    config.knowledge_fraction = c.knowledge;
    config.conversation_fraction = c.conversation;
    config.environment_fraction = c.environment;
    config.soft_threshold = c.soft;
    config.hard_threshold = c.hard;
    Status s = validate(config);
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << s.error();
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(Memgine, InvalidConfigIsAFaultAndDefaultsAreExact) {
  MemgineConfig bad;
  // Above the default hard threshold of 0.95, while the fractions keep their valid defaults, so
  // the threshold rule is the one that fails.
  bad.soft_threshold = 1.0;
  try {
    memgine_new(bad);
    FAIL();
  } catch (const std::logic_error& e) {
    // The exception carries the text of validate in quotes after a fixed prefix.
    EXPECT_STREQ(e.what(), "invalid memgine config: \"Soft threshold must be < hard threshold\"");
  }
  MemgineConfig d = memgine_new().config;
  // The comparisons are exact, with no tolerance, so a default that went through a float would
  // already fail at 0.7.
  EXPECT_EQ(d.soft_threshold, 0.7);
  EXPECT_EQ(d.hard_threshold, 0.95);
  EXPECT_EQ(d.default_budget, 8000u);
  EXPECT_EQ(d.identity_fraction, 0.05);
  EXPECT_EQ(d.knowledge_fraction, 0.5);
  EXPECT_EQ(d.conversation_fraction, 0.3);
  EXPECT_EQ(d.environment_fraction, 0.15);
  EXPECT_EQ(d.max_environment_items, 5u);
  EXPECT_EQ(d.max_context_skills, 6u);
  EXPECT_EQ(d.evolution_threshold, 0.6);
  EXPECT_EQ(d.code_token_factor, 1.5);
  EXPECT_EQ(d.structured_token_factor, 0.8);
  EXPECT_EQ(d.recent_turns_kept, 6u);
  EXPECT_EQ(d.max_chunk_size, 8u);
  EXPECT_EQ(d.window_reserve, 4096u);
  EXPECT_EQ(d.window_share, 0.4);
}

TEST(Memgine, ClearMemoryEmptiesEverythingButConfigAndHandle) {
  auto handle = hashed_word_embedder();
  Memgine m = with_inference_engine(memgine_new(), handle);
  add_fact(m, "a", "k", "v");
  m.ingest_skill("s", "", "web", {}, "d", std::nullopt);
  m.report_outcome("s", true);
  m.build_context("k", std::nullopt, ContextMode::Full);
  // Makes sure there was something to clear; otherwise the emptiness checked below would prove
  // nothing.
  ASSERT_FALSE(m.context_included.empty());
  m.clear_memory();
  EXPECT_EQ(m.fact_count(), 0u);
  EXPECT_TRUE(m.context_included.empty() && m.embed_queue.empty() && m.stale_ids.empty() &&
              m.id_counts.empty() && m.domain_outcomes.empty());
  EXPECT_EQ(m.inference, handle);
  // Slot numbers start again at 0, so indexes kept from before the clear must not be used
  // afterwards.
  EXPECT_EQ(add_fact(m, "b", "k", "v"), 0u);
  EXPECT_TRUE(m.context_included.empty());

  auto other = hashed_word_embedder();
  std::weak_ptr<InferenceHandle> old = handle;
  // The test's own reference goes first. The engine then holds the last one, and the old handle
  // can expire only if attaching the new one really lets go of it.
  handle.reset();
  m = with_inference_engine(std::move(m), other);
  EXPECT_EQ(m.inference, other);
  EXPECT_TRUE(old.expired());
}

TEST(Memgine, SmallMeasures) {
  Memgine m = memgine_new();
  // The results fit a quarter of the content's bytes, rounded down, but at least 1: 0 bytes give
  // 1, 7 give 1 and 8 give 2.
  for (auto [bytes, tokens] : {std::pair{0, 1}, {7, 1}, {8, 2}}) {
    MemoryNode n;
    n.content = std::string(bytes, 'x');
    EXPECT_EQ(estimate_tokens(n), std::uint64_t(tokens));
  }
  // Three embeddings in a memory without nodes give 3.0: the empty graph causes no division by
  // zero, and the ratio is not capped at 1.
  m.embeddings = {{0, {}}, {1, {}}, {2, {}}};
  EXPECT_EQ(m.embedding_coverage(), 3.0);
  // Names are matched by case, and an unknown one falls back to natural language.
  EXPECT_EQ(content_type_from_str("Code"), ContentType::natural_language());
  EXPECT_EQ(content_type_from_str("code"), ContentType::code(SourceLanguage::Unknown));
  EXPECT_EQ(content_type_from_str("structured_data"), ContentType::structured_data());
  EXPECT_STREQ(content_type_name(ContentType{11}), "code");
  EXPECT_EQ(layer_list_of(0), LayerList::identity);
  // Layers beyond either end still find a list: 0 goes with identity and 9 with environment.
  EXPECT_EQ(layer_list_of(1), LayerList::identity);
  EXPECT_EQ(layer_list_of(9), LayerList::environment);
}

}  // namespace
}  // namespace kel::memgine
