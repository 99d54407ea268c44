// Retrieval and its word helpers: the worked example, partial matches by
// stem, synonym and substring, bare and short words, code terms, word
// overlap, paths, the context fact score and the ranking of query_facts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/text_match.h"
#include "core/unicode.h"
#include "memgine/pagerank.h"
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

// Retrieval and word overlap as their definitions read, computed afresh for
// every node: what the kept words, their lookup tables and the substring
// filters must reproduce exactly.
namespace reference {

bool is_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Split at spaces, each piece bare, split again at ASCII punctuation (a run of
// '+' and '#' that ends a part stays with it), each part bare.
std::vector<std::string> overlap_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : core::split_white_space(text)) {
    std::string word;
    auto cut = [&] {
      if (std::string_view part = bare_word(word); !part.empty()) words.emplace_back(part);
      word.clear();
    };
    std::string_view bare = bare_word(piece);
    for (std::size_t i = 0; i < bare.size(); ++i) {
      auto name_ending = [](char c) { return c == '+' || c == '#'; };
      std::size_t run = i;
      while (run < bare.size() && name_ending(bare[run])) ++run;
      if (!word.empty() && run > i && (run == bare.size() || is_punctuation(bare[run]))) {
        word += bare.substr(i, run - i);
        i = run - 1;
      } else if (is_punctuation(bare[i])) {
        cut();
      } else {
        word += bare[i];
      }
    }
    cut();
  }
  return words;
}

// Whether `text` holds `word`; a word of fewer than four characters, none of
// them of a script written without spaces, only as one of its overlap words.
bool holds(std::string_view text, std::string_view word) {
  std::size_t characters = 0;
  for (char c : word) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  bool unspaced = false;
  for (std::size_t at = 0; at < word.size();) {
    core::Utf8Step step = core::decode_utf8_at(word, at);
    unspaced = unspaced || (step.valid && core::is_of_unspaced_script(step.code_point));
    at += step.length;
  }
  if (characters >= 4 || unspaced) return core::contains(text, word);
  std::vector<std::string> words = overlap_words(text);
  return std::find(words.begin(), words.end(), word) != words.end();
}

Retrieval retrieve(const Memgine& m, const std::string& query, std::uint64_t k) {
  struct Node {
    NodeIndex index;
    TermSet terms, stems;
    std::string lowered;
  };
  std::vector<Node> nodes;
  for (NodeIndex i = 0; i < m.graph.slot_count(); ++i) {
    const MemoryNode* n = m.graph.node(i);
    if (!n || is_retired_kind(n->kind)) continue;
    Node node{i, {}, {}, lower_text(n->key + " " + n->content)};
    node.terms = node_terms(node.lowered, n->content_type);
    for (const std::string& t : node.terms) node.stems.push_back(stem_word(t));
    std::sort(node.stems.begin(), node.stems.end());
    nodes.push_back(std::move(node));
  }
  float total_nodes = static_cast<float>(std::max<std::size_t>(1, m.graph.node_count()));
  TermSet terms = query_terms(query);
  std::vector<float> weights;
  for (const std::string& q : terms) {
    std::size_t df = 0;
    for (const Node& n : nodes) df += has_term(n.terms, q) ? 1 : 0;
    weights.push_back(df > 0 ? std::max(0.1f, std::log(total_nodes / static_cast<float>(df + 1)))
                             : 1.0f);
  }
  std::vector<std::pair<float, NodeIndex>> hits;
  for (const Node& n : nodes) {
    float total = 0.0f, match = 0.0f;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const std::string& q = terms[i];
      float w = weights[i], got = 0.0f;
      bool by_variant = false;
      for (const std::string& v : synonym_variants(q))
        by_variant = by_variant || has_term(n.terms, v) || has_term(n.stems, stem_word(v));
      if (has_term(n.terms, q)) {
        got = 3.0f * w;
      } else if (has_term(n.stems, stem_word(q))) {
        got = 2.0f * w;
      } else if (by_variant) {
        got = 1.5f * w;
      } else if (holds(n.lowered, q)) {
        got = 1.0f * w;
      }
      total += 3.0f * w;
      match += got;
    }
    if (total > 0.0f && match / total > 0.0f) hits.emplace_back(match / total, n.index);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Retrieval out;
  for (std::size_t i = 0; i < hits.size() && i < k; ++i) {
    out.indices.push_back(hits[i].second);
    out.scores.push_back(hits[i].first);
  }
  return out;
}

float overlap(const std::string& query, const std::string& a, const std::string& b) {
  std::vector<std::string> words = overlap_words(lower_text(query));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.empty()) return 0.0f;
  std::string lowered = lower_text(a + " " + b);
  std::vector<std::string> text = overlap_words(lowered);
  std::size_t met = 0;
  for (const std::string& w : words) {
    TermSet stems = {stem_word(w)};
    TermSet variants = synonym_variants(w);
    for (const std::string& v : variants) stems.push_back(stem_word(v));
    bool found = holds(lowered, w);
    for (const std::string& t : text)
      found = found || has_term(variants, t) ||
              std::find(stems.begin(), stems.end(), stem_word(t)) != stems.end();
    met += found ? 1 : 0;
  }
  return static_cast<float>(met) / static_cast<float>(words.size());
}

}  // namespace reference

// Random memories and queries over words that meet in every way retrieval
// knows (the same word, a stem, a synonym, a substring, other case, code
// terms, non-ASCII letters, punctuation and possessives around a word, short
// words inside longer ones, names ending in "+" or "#", words of scripts
// written without spaces, emoji), with nodes rewritten, retired and removed
// between queries so that kept words must follow.
TEST(RetrieveNodes, MatchesTheDefinitionOnRandomMemories) {
  const std::vector<std::string> vocabulary = {
      "deploy",
      "deployment",
      "Deploying",
      "redeployments",
      "db",
      "database",
      "DB",
      "error",
      "errors",
      "failure",
      "exception",
      "login",
      "token",
      "a",
      "an",
      "s",
      "ss",
      "the",
      "config",
      "setting",
      "cache",
      "memory",
      "fn",
      "parse_config(x:",
      "u8)",
      "src/main.py",
      "x.y",
      "deploy_target",
      "Ärger",
      "straße",
      "CAFÉ",
      "café",
      "run",
      "invoke",
      "tion",
      "nation",
      "{",
      "}",
      "let",
      "mut",
      "-",
      "?",
      "libcurl4?",
      "libcurl4's",
      "libcurl4",
      "(db)",
      "error!",
      "\u00abcaf\u00e9\u00bb",
      "c++",
      "C++?",
      "it\u2019s",
      "\u00bfdeploy",
      "node.js",
      "v1.2",
      "in",
      "use",
      "user",
      "interface",
      "none",
      "one",
      "\u2014",
      "token,",
      "c#",
      "c++/cli",
      "c+",
      "a+b",
      "x++,",
      "\u82f9\u679c",
      "\u6211\u6bcf\u5929\u5403\u82f9\u679c\u548c\u9999\u8549",
      "\u30d0\u30ca\u30ca",
      "\u30d0\u30ca\u30ca\u3092",
      "\uc11c\uc6b8",
      "\uc11c\uc6b8\uc5d0\uc11c",
      "\u0e44\u0e17\u0e22",
      "\u2764\ufe0f",
      "(\u2764\ufe0f)",
      "day\u2600\ufe0f",
      "\u2600\ufe0f",
      "\ufe0f",
      "cafe\u0301",
      "+",
      "\u20ac"};
  std::mt19937 random(42);
  auto pick = [&](std::size_t words) {
    std::string text;
    for (std::size_t i = 0; i < words; ++i)
      text += (i ? " " : "") + vocabulary[random() % vocabulary.size()];
    return text;
  };
  for (int memory = 0; memory < 12; ++memory) {
    Memgine m = memgine_new();
    for (int i = 0; i < 30; ++i)
      add_fact(m, std::to_string(i), pick(1 + random() % 2), pick(random() % 7));
    for (int round = 0; round < 25; ++round) {
      NodeIndex changed = static_cast<NodeIndex>(random() % m.graph.slot_count());
      switch (random() % 4) {
        case 0:
          if (MemoryNode* n = m.graph.node_mut(changed)) n->content = pick(random() % 6);
          break;
        case 1:
          m.set_node_content_type(changed, static_cast<std::uint8_t>(random() % 13));
          break;
        case 2:
          m.graph.set_kind(changed, NodeKind::Superseded);
          break;
        default:
          m.remove_node(changed);
          add_fact(m, "again", pick(1), pick(random() % 6));
      }
      std::string query = pick(1 + random() % 12);
      std::uint64_t k = 1 + random() % 8;
      Retrieval got = retrieve_nodes(m, query, k), want = reference::retrieve(m, query, k);
      ASSERT_EQ(got.indices, want.indices) << query;
      ASSERT_EQ(got.scores, want.scores) << query;
      OverlapQuery words = overlap_query(query);
      for (NodeIndex i = 0; i < m.graph.slot_count(); ++i) {
        const MemoryNode* n = m.graph.node(i);
        if (!n) continue;
        ASSERT_EQ(word_overlap(words, m.node_texts.words_of(m.graph, i)),
                  reference::overlap(query, n->key, n->content))
            << query << " | " << n->key << " " << n->content;
      }
    }
  }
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

TEST(TextTerms, WordsAreComparedBare) {
  struct Case {
    const char* word;
    const char* bare;
  } cases[] = {
      {"libcurl4?", "libcurl4"},
      {"libcurl4!", "libcurl4"},
      {"libcurl4's", "libcurl4"},
      {"LIBCURL4'S", "LIBCURL4"},
      {"(libcurl4's)?", "libcurl4"},
      {"libcurl4\u2019s", "libcurl4"},
      {"\u00bfd\u00f3nde?", "d\u00f3nde"},
      {"\u00abcaf\u00e9\u00bb", "caf\u00e9"},
      {"price\u20ac", "price"},
      {"done\u2026", "done"},
      {"\U0001f680launch\U0001f680", "launch"},
      {"users'", "users"},
      {"node.js", "node.js"},
      {"v1.2", "v1.2"},
      {"c++/cli", "c++/cli"},
      {"C++?", "C++"},
      {"(C#)'s", "C#"},
      {"g++,", "g++"},
      {"+x+", "x+"},
      {"'s", "s"},
      {"?!", ""},
      {"\u2014", ""},
      {"x\xff", "x\xff"},  // an ill-formed byte is no mark
      {"day\u2600\ufe0f", "day"},
      {"\u2764\ufe0f", "\u2764\ufe0f"},  // a word of symbols alone
      {"(\u2764\ufe0f)!", "\u2764\ufe0f"},
      {"=>\U0001f600", "\U0001f600"},
      {"\u20ac", "\u20ac"},
      {"\ufe0f", ""},  // a mark alone
      {"\u200d", ""},  // a format character alone
      {"+", ""},
      {"=>", ""},
      {"cafe\u0301!", "cafe\u0301"},
  };
  for (const Case& c : cases) EXPECT_EQ(bare_word(c.word), c.bare) << c.word;

  EXPECT_EQ(query_terms("Where is the source of libcurl4?"),
            (TermSet{"is", "libcurl4", "of", "source", "the", "where"}));
  EXPECT_EQ(query_terms("What is libcurl4's license, (really)?"),
            (TermSet{"is", "libcurl4", "license", "really", "what"}));
  EXPECT_EQ(query_terms("node.js's v1.2 -- ?"), (TermSet{"2", "js", "node", "v1"}));
  EXPECT_EQ(query_terms("Is C++ like C#?"), (TermSet{"c#", "c++", "is", "like"}));
  EXPECT_EQ(query_terms("I \u2764\ufe0f it, \u2600\ufe0f\ufe0f!"),
            (TermSet{"i", "it", "\u2600\ufe0f\ufe0f", "\u2764\ufe0f"}));
  // A fact's own words are made bare the same way.
  EXPECT_EQ(node_terms("libcurl4's source is \"curl\".", ContentType::natural_language()),
            (TermSet{"curl", "is", "libcurl4", "source"}));
}

struct WordCase {
  const char* query;
  const char* text;
  float overlap;
};

// The word overlap of each query with its text, and whether retrieval finds a
// fact on that text beside an unrelated one exactly when the overlap is not 0.
void expect_matches(const std::vector<WordCase>& cases) {
  for (const WordCase& c : cases) {
    EXPECT_FLOAT_EQ(word_overlap(c.query, "k", c.text), c.overlap) << c.query << " | " << c.text;
    Memgine m = memgine_new();
    add_fact(m, "a", "k", c.text);
    add_fact(m, "b", "other", "unrelated words");
    EXPECT_EQ(retrieve_nodes(m, c.query, 5).indices.size(), c.overlap > 0.0f ? 1u : 0u)
        << c.query << " | " << c.text;
  }
}

// A query word shorter than four characters is found in a text only as one
// of its words (split at white space and ASCII punctuation, bare); a longer
// one anywhere, inside other words too.
TEST(TextTerms, ShortWordsMatchWholeWordsOnly) {
  expect_matches({
      {"use", "a user interface", 0.0f},
      {"in", "interface", 0.0f},
      {"one", "none", 0.0f},
      {"ssl", "libssl3", 0.0f},
      {"use", "we use it", 1.0f},
      {"use", "use", 1.0f},
      {"one", "one-off", 1.0f},
      {"c++", "written in C++", 1.0f},
      {"js", "node.js", 1.0f},
      {"v1", "v1.2", 1.0f},
      {"caf\u00e9", "\u00abcaf\u00e9\u00bb", 1.0f},
      {"\u00e9t\u00e9", "compl\u00e9t\u00e9", 0.0f},  // three characters, though five bytes
      {"user", "superuser", 1.0f},
      {"face", "interface", 1.0f},
      {"libssl", "libssl3", 1.0f},
  });
}

// In Chinese, Japanese and Thai a sentence is one word, and Korean joins
// particles to nouns: a short word of those scripts is found inside text.
TEST(TextTerms, ShortWordsOfUnspacedScriptsMatchInsideText) {
  expect_matches({
      {"\u82f9\u679c", "\u6211\u6bcf\u5929\u65e9\u4e0a\u5403\u82f9\u679c\u548c\u9999\u8549", 1.0f},
      {"\u65e9\u4e0a\u5403\u82f9",
       "\u6211\u6bcf\u5929\u65e9\u4e0a\u5403\u82f9\u679c\u548c\u9999\u8549", 1.0f},
      {"\u679c\u82f9", "\u6211\u6bcf\u5929\u65e9\u4e0a\u5403\u82f9\u679c\u548c\u9999\u8549", 0.0f},
      {"\u30d0\u30ca\u30ca",
       "\u79c1\u306f\u6bce\u671d\u308a\u3093\u3054\u3068\u30d0\u30ca\u30ca\u3092\u98df\u3079\u307e"
       "\u3059",
       1.0f},
      {"\u30e9\u30fc", "\u30e9\u30fc\u30e1\u30f3\u5c4b", 1.0f},  // the prolonged sound mark
      {"3\u6708", "2023\u5e743\u6708\u306b", 1.0f},
      {"\uc11c\uc6b8", "\ub098\ub294 \uc11c\uc6b8\uc5d0\uc11c \uc77c\ud55c\ub2e4", 1.0f},
      {"\u0e44\u0e17\u0e22", "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22", 1.0f},
      {"in", "interface", 0.0f},
  });
}

// A run of '+' or '#' that ends a word is part of it for retrieval and word
// overlap alike: "C++", "C#" and the letter C are three words.
TEST(TextTerms, NamesEndingInPlusOrHashStayWhole) {
  expect_matches({
      {"c++", "a C++ service", 1.0f},
      {"C++", "vitamin C", 0.0f},
      {"c#", "a C# program", 1.0f},
      {"C#", "the note C", 0.0f},
      {"c", "a C++ service", 0.0f},
      {"c", "vitamin C", 1.0f},
      {"c++", "c++/cli bindings", 1.0f},
      {"cli", "c++/cli bindings", 1.0f},
      {"g++", "built with g++-12", 1.0f},
      {"b", "a+b", 1.0f},
  });
}

// An emoji is a word of its own, not the variation selector that it shares
// with every other emoji.
TEST(TextTerms, EmojiAreWordsOfTheirOwn) {
  expect_matches({
      {"\u2764\ufe0f", "sunny day \u2600\ufe0f outside", 0.0f},
      {"\u2764\ufe0f", "I \u2764\ufe0f Paris", 1.0f},
      {"\u2600\ufe0f", "sunny day \u2600\ufe0f outside", 1.0f},
      {"sunny\u2600\ufe0f", "sunny day", 1.0f},
  });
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

// query_facts lists what retrieval finds with its retrieval score, and what
// the graph scoring reaches from it (here a fact that depends on the match)
// with its graph score; both bounded by k.
TEST(QueryFacts, LinkedFactsFollowTheMatchWithTheirGraphScores) {
  Memgine m = memgine_new();
  add_fact(m, "a", "pkg0", "upstream pkg0, License GPL-2+");
  NodeIndex zlib = add_fact(m, "b", "zlib1g", "upstream zlib, License Zlib");
  NodeIndex png = m.ingest_fact("c", "libpng16-16", "links the compression library", "user", "peer",
                                testing::at(0), "global", std::nullopt, {"b"}, false);
  Retrieval found = retrieve_nodes(m, "zlib1g license", 5);
  ASSERT_EQ(found.indices, (std::vector<NodeIndex>{zlib, 0}));
  float linked = 0.0f;
  for (const auto& [index, score] :
       personalized_pagerank(m.graph, found.indices, found.scores, 0.5f, 50, true))
    if (index == png) linked = score;
  ASSERT_GT(linked, found.scores[1]);

  auto listed = [&](std::uint64_t k) {
    std::vector<std::tuple<std::string, double>> out;
    for (const auto& f : nlohmann::json::parse(query_facts_json(m, "zlib1g license", k)))
      out.emplace_back(f["subject"].get<std::string>(), f["confidence"].get<double>());
    return out;
  };
  using Listed = std::vector<std::tuple<std::string, double>>;
  EXPECT_EQ(
      listed(5),
      (Listed{{"zlib1g", found.scores[0]}, {"libpng16-16", linked}, {"pkg0", found.scores[1]}}));
  EXPECT_EQ(listed(2), (Listed{{"zlib1g", found.scores[0]}, {"libpng16-16", linked}}));
  EXPECT_EQ(listed(0), Listed{});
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
