// Personalized PageRank over crafted graphs.
#include <gtest/gtest.h>

#include "memgine/pagerank.h"
#include "memgine_test_support.h"

namespace kel::memgine {
namespace {

using testing::crafted;

// Builds a graph of n facts with no edges between them. Nodes take indices 0 to n-1 in insertion
// order, which is why the tests below can name nodes by plain numbers.
Memgine facts(int n) {
  Memgine m = memgine_new();
  for (int i = 0; i < n; ++i)
    crafted(m, NodeKind::Fact, std::string("k").append(std::to_string(i)), "c");
  return m;
}

TEST(PersonalizedPagerank, EmptyInputsAndDeadSeeds) {
  Memgine m = facts(3);
  EXPECT_TRUE(personalized_pagerank(m.graph, {}, std::nullopt, 0.5f, 50, true).empty());
  EXPECT_TRUE(
      personalized_pagerank(memgine_new().graph, {0}, std::nullopt, 0.5f, 50, true).empty());
  // Seed 1 is now a freed slot and 99 lies past the three slots, so no seed is left to start from
  // and the result is empty rather than an error.
  m.remove_node(1);
  EXPECT_TRUE(personalized_pagerank(m.graph, {1, 99}, std::nullopt, 0.5f, 50, true).empty());
}

TEST(PersonalizedPagerank, UnconnectedSeedsKeepHalfTheirCappedShare) {
  Memgine m = facts(10);
  auto one = personalized_pagerank(m.graph, {4}, std::nullopt, 0.5f, 50, true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (std::pair<NodeIndex, float>{4, 0.5f}));

  // The weights 3 and 1 normalize to 0.75 and 0.25. The first is capped at 0.4, and dividing by
  // the new sum 0.65 gives about 0.615 and 0.385. With no edges to spread along, each seed keeps
  // half: about 0.308 and 0.192.
  auto two = personalized_pagerank(m.graph, {3, 9}, std::vector<float>{3.0f, 1.0f}, 0.5f, 50, true);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].first, 3u);
  EXPECT_EQ(two[1].first, 9u);
  EXPECT_NEAR(two[0].second, 0.5 * 0.4 / 0.65, 1e-6);
  EXPECT_NEAR(two[1].second, 0.5 * 0.25 / 0.65, 1e-6);
  EXPECT_TRUE(personalized_pagerank(m.graph, {3, 9}, std::nullopt, 0.5f, 0, true).empty());
}

TEST(PersonalizedPagerank, SupersededTargetsAndBackwardNextAreNotScored) {
  Memgine m = facts(4);
  insert_crafted_edge(m, 0, 1, EdgeKind::Supersedes, 1.0f);
  m.graph.set_kind(1, NodeKind::Superseded);
  insert_crafted_edge(m, 2, 0, EdgeKind::Next, 1.0f);       // 0 follows 2 in the conversation
  insert_crafted_edge(m, 3, 0, EdgeKind::DependsOn, 1.0f);  // walked backwards from 0 to 3
  auto r = personalized_pagerank(m.graph, {0}, std::nullopt, 0.5f, 50, true);
  std::vector<NodeIndex> nodes;
  for (auto [index, score] : r) nodes.push_back(index);
  // Node 1 is left out as superseded, and node 2 because a Next edge is not followed from its
  // target back to its source.
  EXPECT_EQ(nodes, (std::vector<NodeIndex>{0, 3}));
}

TEST(PersonalizedPagerank, EqualScoresComeOutByIndex) {
  Memgine m = facts(4);
  // Edges go in as 3, 2, 0, so the ascending order expected below cannot come from insertion
  // order.
  insert_crafted_edge(m, 1, 3, EdgeKind::RelatedTo, 1.0f);
  insert_crafted_edge(m, 1, 2, EdgeKind::RelatedTo, 1.0f);
  insert_crafted_edge(m, 1, 0, EdgeKind::RelatedTo, 1.0f);
  auto r = personalized_pagerank(m.graph, {1}, std::nullopt, 0.5f, 50, true);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].first, 1u);
  EXPECT_EQ(r[1].first, 0u);
  EXPECT_EQ(r[2].first, 2u);
  EXPECT_EQ(r[3].first, 3u);
  EXPECT_EQ(r[1].second, r[3].second);
  // The fifth argument bounds the result: two of the four scored nodes remain.
  EXPECT_EQ(personalized_pagerank(m.graph, {1}, std::nullopt, 0.5f, 2, true).size(), 2u);
}

TEST(PersonalizedPagerank, LabelFilterKeepsTheSeedsLabels) {
  Memgine m = facts(3);
  insert_crafted_edge(m, 0, 1, EdgeKind::RelatedTo, 1.0f);
  insert_crafted_edge(m, 0, 2, EdgeKind::RelatedTo, 1.0f);
  // Nodes 0 and 2 keep the same default label, so only node 1 differs from the seed.
  m.graph.set_node_label(1, {"team", "a"});
  auto filtered = personalized_pagerank(m.graph, {0}, std::nullopt, 0.5f, 50, true);
  auto unfiltered = personalized_pagerank(m.graph, {0}, std::nullopt, 0.5f, 50, false);
  EXPECT_EQ(filtered.size(), 2u);  // node 1's label is not among the seeds'
  EXPECT_EQ(unfiltered.size(), 3u);
}

}  // namespace
}  // namespace kel::memgine
