// Fact ingestion: versioned ids, same-key and dependency edges,
// supersession by id or key, the embedding queue, content-type detection.
#include <gtest/gtest.h>

#include "memgine/content_type.h"
#include "memgine_test_support.h"

namespace kel::memgine {
namespace {

using testing::add_fact;
using testing::out_edges;
using Edges = std::vector<std::pair<EdgeKind, NodeIndex>>;

// Ingests a fact with a fixed default time, so facts made here differ in insertion order and not
// in age. The value is built from the id, and the last two arguments set what the fact replaces
// and what it rests on.
NodeIndex ingest(Memgine& m, const std::string& id, const std::string& key,
                 std::optional<std::string> supersedes = std::nullopt,
                 std::vector<std::string> depends_on = {}) {
  return m.ingest_fact(id, key, "value of " + id, "user", "peer", {}, "global", supersedes,
                       std::move(depends_on), false);
}

TEST(IngestFact, RepeatedIdsGetCountedSuffixesAndSameKeyEdges) {
  Memgine m = memgine_new();
  NodeIndex a1 = ingest(m, "a", "k");
  NodeIndex a2 = ingest(m, "a", "k");
  NodeIndex a3 = ingest(m, "a", "k");
  // The counter belongs to the id and not to the key: the fourth use of "a" becomes "a-4" although
  // its key is new.
  NodeIndex other = ingest(m, "a", "other key");
  EXPECT_EQ(*m.graph.node(a1)->id, "a");
  EXPECT_EQ(*m.graph.node(a2)->id, "a-2");
  EXPECT_EQ(*m.graph.node(a3)->id, "a-3");
  EXPECT_EQ(*m.graph.node(other)->id, "a-4");
  EXPECT_EQ(m.fact_count(), 4u);
  // A new fact is linked to each current fact with its key, here the newer one first, with a
  // weight of 0.5.
  EXPECT_EQ(out_edges(m.graph, a3), (Edges{{EdgeKind::RelatedTo, a2}, {EdgeKind::RelatedTo, a1}}));
  EXPECT_TRUE(out_edges(m.graph, other).empty());
  m.graph.for_each_out_edge(a3, [](const EdgeRef& e) { EXPECT_EQ(e.edge->weight, 0.5f); });
  EXPECT_TRUE(m.embed_queue.empty());  // no handle, nothing queued
}

TEST(IngestFact, SupersededFactsGetNoSameKeyEdge) {
  Memgine m = memgine_new();
  NodeIndex old = ingest(m, "old", "k");
  // Superseding by id retires "old", so the next fact with this key is linked to "mid" alone.
  NodeIndex mid = ingest(m, "mid", "k", "old");
  NodeIndex last = ingest(m, "last", "k");
  EXPECT_EQ(m.graph.node(old)->kind, NodeKind::Superseded);
  EXPECT_EQ(out_edges(m.graph, last), (Edges{{EdgeKind::RelatedTo, mid}}));
}

TEST(IngestFact, DependenciesAndSupersessionMarkStaleIds) {
  Memgine m = memgine_new();
  NodeIndex base = ingest(m, "base", "price");
  // No node has the id "unknown", so that dependency is passed over without an edge or an error.
  NodeIndex total = ingest(m, "total", "total", std::nullopt, {"base", "unknown"});
  EXPECT_EQ(out_edges(m.graph, total), (Edges{{EdgeKind::DependsOn, base}}));
  NodeIndex fresh = ingest(m, "base2", "price2", "base");
  EXPECT_EQ(m.graph.node(base)->kind, NodeKind::Superseded);
  EXPECT_EQ(out_edges(m.graph, fresh), (Edges{{EdgeKind::Supersedes, base}}));
  // The replaced fact and the one that depends on it are both marked, since a value worked out
  // from "base" may no longer hold.
  EXPECT_EQ(m.stale_ids, (std::set<std::string>{"base", "total"}));
}

TEST(IngestFact, SupersedesByKeyTakesTheOldestCurrentFact) {
  Memgine m = memgine_new();
  NodeIndex first = ingest(m, "f1", "city");
  ingest(m, "f2", "city");
  // No fact has the id "city", so the name is tried as a key. Of the two current facts that match,
  // the one added first is replaced and "f2" stays current.
  NodeIndex fresh = ingest(m, "f3", "town", "city");
  EXPECT_EQ(m.graph.node(first)->kind, NodeKind::Superseded);
  EXPECT_EQ(out_edges(m.graph, fresh), (Edges{{EdgeKind::Supersedes, first}}));
  // The only current fact with the key is the new one itself: nothing happens.
  NodeIndex lone = ingest(m, "g1", "lonely", "lonely");
  EXPECT_EQ(m.graph.node(lone)->kind, NodeKind::Fact);
  EXPECT_TRUE(out_edges(m.graph, lone).empty());
}

TEST(IngestFact, QueuesForEmbeddingOnlyWithAHandle) {
  Memgine m = with_inference_engine(memgine_new(), hashed_word_embedder());
  NodeIndex a = add_fact(m, "a", "k", "v");
  EXPECT_EQ(m.embed_queue, (std::vector<NodeIndex>{a}));
}

TEST(DetectContentType, Cases) {
  const ContentType natural = ContentType::natural_language();
  const ContentType structured = ContentType::structured_data();
  auto code = [](SourceLanguage l) { return ContentType::code(l); };
  // The brackets at the trimmed ends decide without having to match, as "{ x ]" shows. For
  // assignment lines, two of three are enough and one of three is not, and a single such line
  // stays natural. SQL keywords count in capitals only. Code that fits no known language is still
  // code, of Unknown language.
  struct Case {
    const char* text;
    ContentType expected;
  } cases[] = {
      {"{\"a\": 1}", structured},
      {"[1, 2]", structured},
      {"  { x ]  ", structured},
      {"---\ntitle: x", structured},
      {"a = 1\nb = 2\nfree text here", structured},
      {"a = 1", natural},
      {"a = 1\nfree text\nmore text", natural},  // 1/3 of the lines
      {"fn main() {}", code(SourceLanguage::Rust)},
      {"import os\nprint(x)", natural},
      {"SELECT a FROM t JOIN u", code(SourceLanguage::Sql)},
      {"select a from t", natural},
      {"def f(self): return None  # ::mod x", code(SourceLanguage::Python)},  // Rust 2, Python 2
      {"The weather is nice today.", natural},
      {"", natural},
      {"struct Point { x: i32 }", code(SourceLanguage::Unknown)},
      {"#include <x>\nstd::vector<int> v;", code(SourceLanguage::Cpp)},
      {"echo hi\nexport A=1", code(SourceLanguage::Shell)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detect_content_type(c.text).byte, c.expected.byte) << c.text;
}

}  // namespace
}  // namespace kel::memgine
