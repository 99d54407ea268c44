// The memory file: its text, loading entries, the skill round trip and the
// atomic write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/odd_files.h"
#include "memgine/content_type.h"
#include "memgine/memory_file.h"
#include "memgine_test_support.h"
#include "temp_dir.h"

namespace kel::memgine {
namespace {

using testing::add_fact;

TEST(MemoryFile, TextListsFactsAndSkillsInNodeOrder) {
  Memgine m = memgine_new();
  // An empty memory is still a valid file, an array without entries.
  EXPECT_EQ(memory_file_text(m), "[]");
  // The constraint flag decides the written kind, and the detected type of the text is written
  // beside it.
  add_fact(m, "a", "lang", "fn main() {}", 0, true);
  testing::crafted(m, NodeKind::Turn, "user", "left out");
  // One skill gives two entries, the skill itself and a fact with the subject "skill_trigger:s".
  m.ingest_skill("s", "", "web", {"", "", {"go"}}, "d", std::nullopt);
  std::string text = memory_file_text(m);
  EXPECT_TRUE(
      text.starts_with("[\n  {\n    \"body\": \"fn main() {}\",\n"
                       "    \"content_type\": \"code\",\n    \"kind\": \"constraint\",\n"
                       "    \"subject\": \"lang\"\n  },\n  {\n    \"body\": \"{"))
      << text;
  EXPECT_NE(text.find("\"kind\": \"skill\""), std::string::npos);
  EXPECT_NE(text.find("\"subject\": \"skill_trigger:s\""), std::string::npos);
  EXPECT_EQ(text.find("left out"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n]"));
}

// The text is the pretty writer's layout of the entries, byte for byte, and
// the file written in pieces is that text, for a memory of many pieces too.
TEST(MemoryFile, TextIsThePrettyLayoutWhetherWholeOrInPieces) {
  Memgine m = memgine_new();
  // Covers what a JSON string must escape, the quote, the backslash and control characters, next
  // to text beyond ASCII. The fact after it has an empty value.
  add_fact(m, "q", "quote \" and \\ back", "tab\there\nnew \x01 \u00e9 \U0001F600", 0, true);
  add_fact(m, "e", "", "");
  m.ingest_skill("s", "x()", "web", {"", "", {"go"}}, "d", std::nullopt);
  for (int i = 0; i < 3000; ++i)
    add_fact(m, "f" + std::to_string(i), "subject " + std::to_string(i),
             std::string(40 + i % 70, 'a' + i % 26));
  // Builds the expected text with the general writer, independently of the memory file's own code,
  // from the same nodes in slot order.
  json::Writer w(json::Style::pretty);
  w.begin_array();
  for (NodeIndex i = 0; i < m.graph.slot_count(); ++i) {
    // Nothing was removed from this memory, so each slot holds a node and the pointer can be
    // followed without a check.
    const MemoryNode& n = *m.graph.node(i);
    w.begin_object();
    w.key("body").string(n.content);
    w.key("content_type").string(content_type_name(n.content_type));
    w.key("kind").string(n.kind == NodeKind::Skill ? "skill"
                         : n.is_constraint         ? "constraint"
                                                   : "pattern");
    w.key("subject").string(n.key);
    // Each node here gives one entry, so positions in the file equal slot numbers. The skill sits
    // in slot 2, after the two facts, and links to entry 3.
    if (n.kind == NodeKind::Skill) w.key("trigger").u64(i + 1);  // its trigger follows it
    w.end_object();
  }
  w.end_array();
  const std::string text = memory_file_text(m);
  EXPECT_EQ(text, w.text());
  // Guards the test itself: a smaller text could fit in one piece, and the file check below would
  // not reach the seams between pieces.
  ASSERT_GT(text.size(), std::size_t{300000});  // more than two pieces
  kel::testing::TempDir dir;
  ASSERT_TRUE(write_memory_file(m, dir.file("memory.json")).ok());
  EXPECT_EQ(*read_memory_file(dir.file("memory.json")), text);
}

TEST(MemoryFile, LoadingEntries) {
  // An entry need not be an object: the number 1 loads as a fact without a subject or a body, and
  // it counts.
  auto entries = parse_memory_entries("[1, {\"kind\": \"constraint\"}]");
  ASSERT_TRUE(entries.ok());
  Memgine m = memgine_new();
  add_fact(m, "x", "old", "gone after loading");
  // Loading replaces what the memory held, so the older fact is gone and the count is 2 and not 3.
  EXPECT_EQ(load_memory_entries(m, *entries), 2u);
  EXPECT_EQ(m.fact_count(), 2u);
  EXPECT_EQ(*m.graph.node(0)->id, "loaded-0");
  EXPECT_TRUE(m.graph.node(1)->is_constraint);
  EXPECT_EQ(m.graph.node(1)->key, "");
  // The top level must be an array with nothing but white space around it.
  EXPECT_FALSE(parse_memory_entries("{}").ok());
  EXPECT_FALSE(parse_memory_entries("[] x").ok());
  EXPECT_TRUE(parse_memory_entries(" [] \n").ok());
}

// Entries are read straight from the text; what they hold, and every refusal
// with its text, must be what reading the text as generic values and taking
// the string members from them gives.
TEST(MemoryFile, EntriesReadAsFromGenericValues) {
  // Wraps the inner text in the given number of array brackets. Depths 126 to 128 lie around the
  // reader's nesting limit, and the same depths are tried inside a member that is kept and one
  // that is skipped, as both must count towards it.
  auto nested = [](std::size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // Besides plain entries, the list has repeated members, values of the wrong type, the largest
  // 64-bit integer and the one after it, bad escapes, a lone surrogate, a byte that is not UTF-8,
  // and text that breaks off. No result is written down here; the generic reader supplies it.
  const std::vector<std::string> texts = {
      "[]",
      " [] \n",
      "{}",
      "[] x",
      "\"text\"",
      "[1, {\"kind\": \"constraint\"}, null, true, \"s\", [1, [2]], -1.5e3]",
      "[{\"subject\": \"a\", \"subject\": \"b\", \"body\": \"x\", \"body\": 3}]",
      "[{\"kind\": [\"skill\"], \"subject\": {\"a\": 1}, \"content_type\": null}]",
      "[{\"extra\": {\"deep\": [1, 2, {\"x\": null}]}, \"body\": \"a\\nb\\u00e9\\ud83d\\ude00\"}]",
      "[{\"content_type\": \"code\", \"kind\": \"pattern\", \"subject\": \"\"}]",
      "[{\"trigger\": 3, \"supersedes\": 0, \"trigger\": 18446744073709551615}]",
      "[{\"trigger\": -1, \"supersedes\": 2.0}, {\"trigger\": \"1\", \"supersedes\": [1]}]",
      "[{\"trigger\": 3, \"trigger\": null}, {\"supersedes\": 18446744073709551616}]",
      "[{\"body\": \"\\x\"}]",
      "[{\"body\": 1e999}]",
      "[{\"body\": \"\\ud800\"}]",
      "[{\"body\": \"a\"",
      "[{\"body\": \"a\",}]",
      "[1,]",
      "[{\"a\" 1}]",
      "[{1: 2}]",
      "[\"\xff\"]",
      "[\"tab\there\"]",
      nested(126, "1"),
      nested(127, "1"),
      nested(128, "1"),
      "[{\"other\": " + nested(126, "") + "}]",
      "[{\"other\": " + nested(127, "") + "}]",
      "[{\"body\": " + nested(126, "") + "}]",
      "[{\"body\": " + nested(127, "") + "}]",
  };
  // Takes a member only when the entry is an object and the value a string. Anything else counts
  // as absent and is no error.
  auto member = [](const json::Value& entry, const char* key) -> std::optional<std::string> {
    if (!entry.is_object()) return std::nullopt;
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  // Only an unsigned integer is a position: -1, 2.0 and "1" all count as absent, and so does a
  // number too large for 64 bits.
  auto position = [](const json::Value& entry, const char* key) -> std::optional<std::uint64_t> {
    if (!entry.is_object()) return std::nullopt;
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
  };
  for (const std::string& text : texts) {
    auto generic = json::read_text<std::vector<json::Value>>(text);
    auto entries = parse_memory_entries(text);
    if (!generic) {
      ASSERT_FALSE(entries.ok()) << text;
      // Both readers must refuse the same texts with the same words, so a user sees no difference
      // between them.
      EXPECT_EQ(entries.error(), generic.error().display()) << text;
      continue;
    }
    ASSERT_TRUE(entries.ok()) << text << ": " << entries.error();
    MemoryEntries want;
    // The values stand in the order of the entry's fields: body, content type, kind, subject,
    // supersedes, trigger.
    for (const json::Value& v : *generic)
      want.push_back({member(v, "body"), member(v, "content_type"), member(v, "kind"),
                      member(v, "subject"), position(v, "supersedes"), position(v, "trigger")});
    EXPECT_EQ(*entries, want) << text;
  }
}

// Saving and loading keeps skills as skills, with their stats, scope and
// version, and does not turn their triggers into facts.
TEST(MemoryFile, RoundTripKeepsFactsTypesAndSkills) {
  Memgine m = memgine_new();
  add_fact(m, "a", "rule", "never deploy on friday", 0, true);
  NodeIndex typed = add_fact(m, "b", "cfg", "plain words");
  // Detection would call "plain words" natural language, so the loaded memory can have this type
  // only if it came from the file.
  m.set_node_content_type(typed, ContentType::structured_data().byte);
  m.ingest_skill_full("checkout", "click()", "web", {"", "*/cart", {"buy"}}, "Buys",
                      formats::SkillScope::of_domain("shop"), "at the cart", std::nullopt);
  // The flag says that the run failed: true raises fail_count, which is expected to be 1 after
  // loading.
  m.report_outcome("checkout", true);
  kel::testing::TempDir dir;
  std::string path = dir.file("memory.json");
  ASSERT_TRUE(write_memory_file(m, path).ok());

  auto text = read_memory_file(path);
  ASSERT_TRUE(text.ok());
  Memgine loaded = memgine_new();
  // Four entries are read: two facts, the skill and its trigger.
  EXPECT_EQ(load_memory_entries(loaded, *parse_memory_entries(*text)), 4u);
  // Saving the loaded memory gives the same text again, which covers each field the file holds,
  // not just those checked below.
  EXPECT_EQ(memory_file_text(loaded), *text);
  EXPECT_EQ(loaded.fact_count(), 3u);  // two facts and the restored skill's trigger
  // Persona and page are left empty, so the restored skill has to be found through its trigger
  // keyword "buy".
  auto skills = loaded.find_skill("", "", "buy", 5);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].skill.stats.fail_count, 1u);
  EXPECT_EQ(skills[0].skill.scope, formats::SkillScope::of_domain("shop"));
  EXPECT_EQ(skills[0].skill.when_to_apply, "at the cart");
  EXPECT_EQ(read_memory_file(dir.file("missing")).error(),
            dir.file("missing") + ": No such file or directory (os error 2)");
}

// A superseded version stays beside the current one, with its trigger and the Supersedes edge,
// and a trigger whose skill consolidation removed stays as a fact: the loaded memory writes the
// same file and holds the same nodes and edges, and its chain of versions goes on as the
// original's does.
TEST(MemoryFile, RoundTripKeepsSupersededSkillsAndEveryTrigger) {
  Memgine m = memgine_new();
  add_fact(m, "a", "deploy", "ship on tuesdays");
  m.ingest_skill("deploy", "v1()", "web", {"", "", {"ship"}}, "first", std::nullopt);
  m.ingest_skill("deploy", "v2()", "web", {"", "", {"ship"}}, "second", "deploy");
  // Superseding works across names: "release" replaces the current "deploy", which makes the chain
  // r(), v2(), v1().
  m.ingest_skill("release", "r()", "web", {"", "", {"tag"}}, "renamed", "deploy");
  // With a limit of 1 a single version may remain behind the current skill. v2 is one step back
  // and stays, v1 is two steps back and is removed.
  EXPECT_EQ(m.gc_superseded(1), 1u);  // v1 goes, its trigger stays
  const std::string text = memory_file_text(m);
  EXPECT_NE(text.find("\"kind\": \"superseded_skill\""), std::string::npos);

  Memgine loaded = memgine_new();
  load_memory_entries(loaded, *parse_memory_entries(text));
  EXPECT_EQ(memory_file_text(loaded), text);
  // Describes each node by kind, key and number of outgoing edges and leaves its index out: the
  // removal of v1 left a gap in the original, while the loaded memory has none.
  auto nodes = [](const Memgine& g) {
    std::vector<std::tuple<NodeKind, std::string, std::size_t>> out;
    for (NodeIndex i = 0; i < g.graph.slot_count(); ++i)
      if (const MemoryNode* n = g.graph.node(i))
        out.emplace_back(n->kind, n->key, testing::out_edges(g.graph, i).size());
    return out;
  };
  // Still compared in slot order, since skipping the gap leaves the remaining nodes in the same
  // sequence.
  EXPECT_EQ(nodes(loaded), nodes(m));
  EXPECT_EQ(loaded.graph.edge_count(), m.graph.edge_count());
  EXPECT_EQ(loaded.fact_count(), m.fact_count());
  ASSERT_EQ(loaded.list_skills(std::nullopt).size(), 1u);
  EXPECT_EQ(loaded.list_skills(std::nullopt)[0].code, "r()");
  for (Memgine* g : {&m, &loaded}) {
    g->ingest_skill("release", "r2()", "web", {"", "", {"tag"}}, "again", "release");
    // The new version pushes v2 two steps back. The loaded memory can count those steps only if
    // the Supersedes edge was restored.
    EXPECT_EQ(g->gc_superseded(1), 1u);  // v2 now lies too far behind
  }
  auto original = nodes(m), reloaded = nodes(loaded);  // the original reused a slot
  // The original put a new node into the gap that v1 left and the loaded one appended it, so from
  // here on the order differs and only the contents can be compared.
  std::sort(original.begin(), original.end());
  std::sort(reloaded.begin(), reloaded.end());
  EXPECT_EQ(reloaded, original);
}

// A file written before the links: a skill entry passes over every trigger entry of its name.
TEST(MemoryFile, FilesWithoutLinksStillLoad) {
  Memgine m = memgine_new();
  m.ingest_skill("s", "x()", "web", {"", "", {"go"}}, "d", std::nullopt);
  json::Value entries = *json::read_text<json::Value>(memory_file_text(m));
  // Without this member a skill entry no longer says which entry is its trigger, so loading must
  // fall back to the trigger's subject.
  for (json::Value& entry : entries) entry.erase("trigger");
  // Entry 0 is the skill and entry 1 its trigger; the copy makes a second trigger entry of the
  // same name.
  json::Value orphan = entries[1];
  entries.push_back(orphan);
  Memgine loaded = memgine_new();
  EXPECT_EQ(load_memory_entries(loaded, *parse_memory_entries(json::write_compact(entries))), 3u);
  // Three entries are read but two nodes made: the skill brings its own trigger, and both trigger
  // entries are passed over so that they do not become extra facts.
  EXPECT_EQ(loaded.graph.node_count(), 2u);
  EXPECT_EQ(loaded.list_skills(std::nullopt).size(), 1u);
}

// Code keeps no language in the file; loading finds it again in the text.
TEST(MemoryFile, StoredCodeGetsItsLanguageBack) {
  // The stored name decides the kind, and the text is searched only for a language. Text that
  // detection would call structured therefore stays code, of Unknown language, when the file says
  // "code". The other names ignore what the text looks like, and "Code" is not a known name, so it
  // gives natural language.
  const std::tuple<std::string_view, std::string_view, ContentType> cases[] = {
      {"code", "fn main() { let mut x = 1; }", ContentType::code(SourceLanguage::Rust)},
      {"code", "def f(self):\n    return None", ContentType::code(SourceLanguage::Python)},
      {"code", "plain words", ContentType::code(SourceLanguage::Unknown)},
      {"code", "{\"a\": 1}", ContentType::code(SourceLanguage::Unknown)},
      {"natural_language", "fn main() { let mut x = 1; }", ContentType::natural_language()},
      {"structured_data", "plain words", ContentType::structured_data()},
      {"Code", "fn main() { let mut x = 1; }", ContentType::natural_language()},
  };
  for (const auto& [name, text, type] : cases)
    EXPECT_EQ(stored_content_type(name, text), type) << name << ": " << text;
}

TEST(MemoryFile, SkillEntriesThatDoNotReadStayFacts) {
  auto entries = parse_memory_entries(
      "[{\"kind\":\"skill\",\"subject\":\"s\",\"body\":\"not json\"},"
      "{\"kind\":\"pattern\",\"subject\":\"skill_trigger:s\",\"body\":\" \"}]");
  Memgine m = memgine_new();
  EXPECT_EQ(load_memory_entries(m, *entries), 2u);
  // The body does not parse, so the entry is kept as a fact. With no skill of that name restored,
  // the trigger entry has nothing to belong to and stays a fact too, so nothing from the file is
  // lost.
  EXPECT_EQ(m.fact_count(), 2u);
}

TEST(MemoryFile, WritesAtomicallyAndReportsUnwritablePaths) {
  kel::testing::TempDir dir;
  Memgine m = memgine_new();
  add_fact(m, "a", "k", "v");
  std::string path = dir.file("memory.json");
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // it is replaced.
  std::ofstream(path) << "old";
  ASSERT_TRUE(write_memory_file(m, path).ok());
  std::size_t files = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  // One file means that the new content took the old one's place and no temporary file was left
  // beside it.
  EXPECT_EQ(files, 1u);
  // A missing directory is not created; the write reports an error instead.
  EXPECT_FALSE(write_memory_file(m, dir.file("no/such/dir/m.json")).ok());
}

TEST(MemoryFile, OddFilesAreRefusedBeforeTheyAreRead) {
  kel::testing::TempDir dir;
  const std::string path = dir.file("memory.json");
  for (const std::string_view kind : kel::testing::kOddFileKinds) {
    if (!kel::testing::make_odd_file(path, kind)) {
      // Failing to make a file is accepted for the "zero" kind alone; for another kind the test
      // would otherwise pass without having checked it.
      ASSERT_EQ(kind, "zero") << "cannot make " << kind;
      continue;  // mknod is not allowed here
    }
    // The sparse file is a regular one and is refused for its size, the others for what they are.
    const std::string why =
        kind == "sparse" ? "larger than the 1024 MiB limit of such a file" : "not a regular file";
    EXPECT_EQ(read_memory_file(path).error(), path + ": " + why) << kind;
  }
  EXPECT_EQ(read_memory_file(dir.file("missing.json")).error(),
            dir.file("missing.json") + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kel::memgine
