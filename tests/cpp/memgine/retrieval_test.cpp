// Retrieval and its word helpers: the worked example, partial matches by
// stem, synonym and substring, code terms, word overlap, paths and the
// context fact score.
#include <gtest/gtest.h>

#include "memgine/retrieval.h"
#include "memgine/text_terms.h"
#include "memgine_test_support.h"

namespace kel::memgine {
namespace {

using testing::add_fact;

TEST(RetrieveNodes, WorkedExample) {
  Memgine m = memgine_new();
  add_fact(m, "1", "db", "database error in prod");
  add_fact(m, "2", "x", "the database is fine");
  add_fact(m, "3", "y", "no errors today");
  add_fact(m, "4", "z", "deploy done");
  Retrieval r = retrieve_nodes(m, "database error", 5);
  EXPECT_EQ(r.indices, (std::vector<NodeIndex>{0, 2, 1}));
  ASSERT_EQ(r.scores.size(), 3u);
  EXPECT_FLOAT_EQ(r.scores[0], 1.0f);
  EXPECT_NEAR(r.scores[1], 0.4711, 1e-4);
  EXPECT_NEAR(r.scores[2], 0.2933, 1e-4);
  EXPECT_EQ(retrieve_nodes(m, "database error", 1).indices, (std::vector<NodeIndex>{0}));
  EXPECT_TRUE(retrieve_nodes(m, "database error", 0).indices.empty());
  EXPECT_TRUE(retrieve_nodes(m, " ,-./:_ \t", 5).indices.empty());
}

TEST(RetrieveNodes, WordInEveryNodeScoresOneInIndexOrder) {
  Memgine m = memgine_new();
  for (int i = 0; i < 3; ++i)
    add_fact(m, std::to_string(i), "k", "shared word " + std::to_string(i));
  Retrieval r = retrieve_nodes(m, "shared", 5);
  EXPECT_EQ(r.indices, (std::vector<NodeIndex>{0, 1, 2}));
  for (float s : r.scores) EXPECT_FLOAT_EQ(s, 1.0f);
}

TEST(RetrieveNodes, PartialMatchesAndRetiredNodes) {
  struct Case {
    const char* content;
    float score;  // for the one-term query "deployment" or "login"
    const char* query;
  } cases[] = {
      {"deployment", 1.0f, "deployment"},
      {"deploy", 2.0f / 3.0f, "deployment"},         // by stem
      {"redeployments", 1.0f / 3.0f, "deployment"},  // substring only
      {"token", 0.5f, "login"},                      // synonym
      {"login token", 1.0f, "login"},
  };
  for (const Case& c : cases) {
    Memgine m = memgine_new();
    add_fact(m, "a", "k", c.content);
    add_fact(m, "b", "other", "unrelated words");  // keeps the weight at ln(2 / 2) -> 0.1
    Retrieval r = retrieve_nodes(m, c.query, 5);
    ASSERT_EQ(r.indices, (std::vector<NodeIndex>{0})) << c.content;
    EXPECT_FLOAT_EQ(r.scores[0], c.score) << c.content;
  }
  Memgine m = memgine_new();
  NodeIndex old = add_fact(m, "a", "k", "deployment");
  m.graph.set_kind(old, NodeKind::Superseded);
  EXPECT_TRUE(retrieve_nodes(m, "deployment", 5).indices.empty());
}

// Retrieval keeps each node's words between queries: a node rewritten in
// place, given another content type, or a freed slot taken by a new node,
// must be searched by what it holds now.
TEST(RetrieveNodes, KeptWordsFollowChangedAndReusedNodes) {
  Memgine m = memgine_new();
  add_fact(m, "a", "k", "zebra crossing");
  add_fact(m, "b", "other", "unrelated words");
  ASSERT_EQ(retrieve_nodes(m, "zebra", 5).indices, (std::vector<NodeIndex>{0}));

  m.graph.node_mut(0)->content = "giraffe crossing";
  EXPECT_TRUE(retrieve_nodes(m, "zebra", 5).indices.empty());
  EXPECT_EQ(retrieve_nodes(m, "giraffe", 5).indices, (std::vector<NodeIndex>{0}));

  // The one-letter key is a term of prose; code terms have two bytes at least,
  // so as code the key is found as a substring only.
  m.graph.node_mut(0)->content = "fn parse_input";
  EXPECT_FLOAT_EQ(retrieve_nodes(m, "k", 5).scores.at(0), 1.0f);
  m.set_node_content_type(0, ContentType::code(SourceLanguage::Rust).byte);
  EXPECT_FLOAT_EQ(retrieve_nodes(m, "k", 5).scores.at(0), 1.0f / 3.0f);

  m.remove_node(0);
  add_fact(m, "c", "k", "okapi sighting");
  Retrieval reused = retrieve_nodes(m, "okapi", 5);
  ASSERT_EQ(reused.indices.size(), 1u);
  EXPECT_TRUE(retrieve_nodes(m, "parse", 5).indices.empty());
  EXPECT_EQ(word_overlap(overlap_query("okapi"), m.graph.node(reused.indices[0])->key,
                         m.graph.node(reused.indices[0])->content),
            1.0f);
}

TEST(TextTerms, CodeTermsDropKeywordsAndKeepRunsOfLettersAndDigits) {
  TermSet rust =
      node_terms("fn parse_config(x: u8) -> i32", ContentType::code(SourceLanguage::Rust));
  EXPECT_TRUE(has_term(rust, "parse") && has_term(rust, "config") && has_term(rust, "u8"));
  EXPECT_FALSE(has_term(rust, "fn") || has_term(rust, "x"));
  TermSet prose = node_terms("fn parse_config(x: u8)", ContentType::natural_language());
  EXPECT_TRUE(has_term(prose, "fn") && has_term(prose, "config(x"));
  EXPECT_EQ(query_terms("Src/Main.TXT user_id"), (TermSet{"id", "main", "src", "txt", "user"}));
}

TEST(TextTerms, StemsAndSynonyms) {
  for (auto [word, stem] :
       std::vector<std::pair<const char*, const char*>>{{"deployment", "deploy"},
                                                        {"uses", "use"},
                                                        {"class", "class"},
                                                        {"sing", "sing"},
                                                        {"Errors", "error"},
                                                        {"cat", "cat"},
                                                        {"nation", "nation"}})
    EXPECT_EQ(stem_word(word), stem) << word;
  TermSet v = synonym_variants("errors");
  EXPECT_TRUE(has_term(v, "exception") && has_term(v, "panic"));
  EXPECT_TRUE(synonym_variants("zebra").empty());
}

TEST(TextTerms, WordOverlap) {
  EXPECT_FLOAT_EQ(word_overlap("where is deploy?", "deploy", "prod"), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(word_overlap("deploy zebra", "deploy_target", "prod"), 0.5f);
  EXPECT_FLOAT_EQ(word_overlap("?!", "a", "b"), 0.0f);
  EXPECT_FLOAT_EQ(word_overlap("failure", "k", "an exception"), 1.0f);  // synonym
}

TEST(TextTerms, Paths) {
  EXPECT_EQ(path_words("edit src/main.py and 'src/lib.py' but not 'config.yaml' or config.yaml"),
            (std::vector<std::string>{"src/main.py", "src/lib.py", "config.yaml"}));
  struct Case {
    const char* path;
    const char* pattern;
    float score;
  } cases[] = {
      {"src/memgine/a.rs", "src/**", 1.0f},
      {"lib/a.rs", "src/**", 0.0f},
      {"x/y.rs", "*.rs", 0.8f},
      {"main.py", "main.py", 1.0f},
      {"src/main.py", "main.py", 0.6f},
      {"a.go", "b.go", 0.0f},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(path_match_score({c.path}, {c.pattern}), c.score) << c.path << " " << c.pattern;
  EXPECT_EQ(path_match_score({}, {"x"}), 0.0f);
}

TEST(ContextFactScore, CombinesGraphOverlapPathsAndUsage) {
  MemoryNode fact;
  fact.key = "deploy";
  fact.content = "prod";
  EXPECT_FLOAT_EQ(context_fact_score(fact, 0, "deploy zebra", {}, {}), 0.5f);
  EXPECT_FLOAT_EQ(context_fact_score(fact, 0, "zebra", {{0, 0.6f}}, {}), 0.6f);
  fact.use_count = 10;
  fact.success_count = 5;
  fact.failure_count = 4;
  EXPECT_FLOAT_EQ(context_fact_score(fact, 0, "zebra", {{0, 0.6f}}, {}), (0.6f + 0.025f) * 0.7f);
  fact.failure_count = 3;
  EXPECT_FLOAT_EQ(context_fact_score(fact, 0, "zebra", {{0, 0.6f}}, {}), 0.6f + 0.025f);
  MemoryNode pathy;
  pathy.path_patterns = {"src/**"};
  EXPECT_FLOAT_EQ(context_fact_score(pathy, 0, "fix src/a.rs", {}, {"src/a.rs"}), 0.3f);
}

}  // namespace
}  // namespace kel::memgine
