// The frame: every grammar loads and parses, results carry the requested language, and the
// shared helpers' rules (spans, headers, documentation comments, invalid UTF-8) hold.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ast/languages/text_rules.h"
#include "ast/parse_code_structure.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "outline.h"

namespace kel::ast {
namespace {

using testing::outline_of;
using testing::structure_of;

// The file name is a view of a string literal, so it stays valid for the whole run and the table
// can be constexpr.
struct Fixture {
  CodeLanguage language;
  std::string_view file;
};

constexpr Fixture kFixtures[] = {
    {CodeLanguage::Rust, "sample.rs"},    {CodeLanguage::Python, "sample.py"},
    {CodeLanguage::Tsx, "sample.tsx"},    {CodeLanguage::JavaScript, "sample.js"},
    {CodeLanguage::Go, "sample.go"},      {CodeLanguage::CSharp, "sample.cs"},
    {CodeLanguage::Java, "sample.java"},  {CodeLanguage::C, "sample.c"},
    {CodeLanguage::Cpp, "sample.cpp"},    {CodeLanguage::Ruby, "sample.rb"},
    {CodeLanguage::Php, "sample.php"},    {CodeLanguage::Swift, "sample.swift"},
    {CodeLanguage::Kotlin, "sample.kt"},  {CodeLanguage::Scala, "sample.scala"},
    {CodeLanguage::Dart, "sample.dart"},  {CodeLanguage::Zig, "sample.zig"},
    {CodeLanguage::Lua, "sample.lua"},    {CodeLanguage::Elixir, "sample.ex"},
    {CodeLanguage::Haskell, "sample.hs"}, {CodeLanguage::R, "sample.r"},
    {CodeLanguage::Bash, "sample.sh"},    {CodeLanguage::Html, "sample.html"},
    {CodeLanguage::Css, "sample.css"},    {CodeLanguage::Json, "sample.json"},
};
// Raising the language count without adding a row here stops the build, so the loops below can't
// silently skip a new grammar.
static_assert(std::size(kFixtures) == kCodeLanguageCount);

// Binary mode keeps line ends as stored, which matters for byte offsets and signatures. A file
// that can't be opened gives an empty string and no error, so callers have to check for that
// themselves.
std::string read_fixture(std::string_view file) {
  std::ifstream in(std::string(KEL_AST_FIXTURES) + "/" + std::string(file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The null check is an ASSERT because the next lines dereference the result; it ends the test at
// the first grammar without a structure. The EXPECT checks let the loop go on to the other
// languages.
TEST(Frame, EveryGrammarGivesAnEmptyStructureForEmptySource) {
  for (const Fixture& fixture : kFixtures) {
    const auto structure = parse_code_structure("", fixture.language);
    ASSERT_TRUE(structure) << grammar_name(fixture.language);
    EXPECT_EQ(structure->language, fixture.language);
    EXPECT_TRUE(structure->symbols.empty()) << grammar_name(fixture.language);
    EXPECT_TRUE(structure->imports.empty()) << grammar_name(fixture.language);
  }
}

TEST(Frame, EveryGrammarParsesItsSampleCleanlyAndYieldsSymbols) {
  for (const Fixture& fixture : kFixtures) {
    const std::string source = read_fixture(fixture.file);
    // Without this check a missing sample would pass as empty source, which parses without error,
    // and the failure would only show up later as a lack of symbols.
    ASSERT_FALSE(source.empty()) << fixture.file;
    // The source is parsed twice: once for the raw tree, whose root tells whether an error node
    // lies anywhere below it, and once through the public call. The structure alone can't show
    // errors, since recognised symbols are kept despite them.
    const TreePtr tree = parse_tree(source, fixture.language);
    ASSERT_TRUE(tree) << fixture.file;
    EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get()))) << fixture.file;
    const auto structure = parse_code_structure(source, fixture.language);
    ASSERT_TRUE(structure) << fixture.file;
    EXPECT_EQ(structure->language, fixture.language);
    EXPECT_FALSE(structure->symbols.empty()) << fixture.file;
  }
}

// A missing runaway.kt can't make this pass by accident: it would read as empty text, for which
// Kotlin does return a structure.
TEST(Frame, ParsingThatRunsAwayStopsWithoutATree) {
  // Found by fuzzing: Kotlin error recovery on this text stays at one position while its stack
  // grows without end. Long real sources still parse whole (VeryLongFilesAreReadWhole).
  EXPECT_FALSE(parse_code_structure(read_fixture("runaway.kt"), CodeLanguage::Kotlin));
}

// The expected outlines are made on one thread before the others start. After that the sources are
// only read, and each thread appends only to its own element of seen, so no lock is needed.
TEST(Frame, CallsOnManyThreadsAtOnceAgreeWithOneThread) {
  std::vector<std::string> sources;
  std::vector<std::string> expected;
  for (const Fixture& fixture : kFixtures) {
    sources.push_back(read_fixture(fixture.file));
    expected.push_back(outline_of(fixture.language, sources.back()));
  }
  // Sized before any thread starts and never resized, since the threads hold references into it.
  std::vector<std::vector<std::string>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // The index t is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < std::size(kFixtures); ++i) {
          seen[t].push_back(outline_of(kFixtures[i].language, sources[i]));
        }
      }
    });
  }
  // Joining first makes every result visible here and keeps the comparisons on the main thread.
  for (std::thread& thread : threads) thread.join();
  for (const auto& outlines : seen) {
    for (std::size_t k = 0; k < outlines.size(); ++k) {
      // Each thread goes through the 24 samples three times, giving 72 outlines. The remainder
      // maps a position back to its sample: k = 50 gives 50 % 24 = 2, the TSX one.
      EXPECT_EQ(outlines[k], expected[k % expected.size()]) << kFixtures[k % expected.size()].file;
    }
  }
}

// The cast relies on the language values running from 0 to kCodeLanguageCount - 1 without gaps.
TEST(Frame, GrammarNamesRoundTrip) {
  for (std::size_t i = 0; i < kCodeLanguageCount; ++i) {
    const auto language = static_cast<CodeLanguage>(i);
    EXPECT_EQ(language_from_grammar_name(grammar_name(language)), language);
  }
  EXPECT_EQ(language_from_grammar_name("cobol"), std::nullopt);
}

TEST(Frame, SourceInAnotherLanguageYieldsWhatIsRecognisedWithoutError) {
  const auto structure = structure_of(CodeLanguage::Rust, "def f(x):\n    return x\n");
  EXPECT_EQ(structure.language, CodeLanguage::Rust);
  EXPECT_TRUE(structure.symbols.empty());
  EXPECT_EQ(outline_of(CodeLanguage::Go, "fn main() { let x = 1; }\n"), "");
}

// Rows, columns and bytes count from zero, and the end byte is exclusive: "fn a() {}" is nine
// bytes long and spans 0 to 9. The method c sits on the sixth line, so its row is 5, and four
// spaces of indentation put it at column 4. The lines before it take 43 bytes, so it starts at
// byte 47 and ends at 56.
TEST(Frame, SpansAreTheParsersPointsUnchanged) {
  const auto structure = structure_of(
      CodeLanguage::Rust, "fn a() {}\nmod m {\n    fn b() {}\n}\nimpl T {\n    fn c() {}\n}\n");
  ASSERT_EQ(structure.symbols.size(), 3u);
  EXPECT_EQ(structure.symbols[0].span, (SourceSpan{0, 9, 0, 0, 0, 9}));
  const CodeSymbol& method = structure.symbols[2].children.at(0);
  EXPECT_EQ(method.span.start_row, 5u);
  EXPECT_EQ(method.span.start_column, 4u);
  EXPECT_EQ(method.span.start_byte, 47u);
  EXPECT_EQ(method.span.end_byte, 56u);
}

// Each Rust "///" comment brings its own line feed, and another one joins the parts, hence the
// doubled \n between a and b. Attributes are skipped on the way up from the declaration, but an
// ordinary comment ends the search.
TEST(Frame, DocumentationCommentsDirectlyBeforeADeclaration) {
  testing::expect_outlines(
      CodeLanguage::Rust,
      {
          {"two doc lines, source order", "/// a\n/// b\nfn f() {}\n",
           "Function f = fn f() # /// a\\n\\n/// b\\n\n"},
          {"ordinary comment gives none", "// a\nfn f() {}\n", "Function f = fn f()\n"},
          {"attribute passed over", "/// a\n#[inline]\nfn f() {}\n",
           "Function f = fn f() # /// a\\n\n"},
          {"ordinary comment hides the doc", "/// a\n// b\nfn f() {}\n", "Function f = fn f()\n"},
          {"block doc comment", "/** a */\nfn f() {}\n", "Function f = fn f() # /** a */\n"},
      });
  testing::expect_outlines(
      CodeLanguage::Python,
      {
          {"one number sign", "# a\ndef f(): pass\n", "Function f = def f():\n"},
          {"two number signs", "## a\ndef f(): pass\n", "Function f = def f(): # ## a\n"},
      });
}

TEST(Frame, HeaderUpToAMissingBodyIsTheWholeTextUntrimmed) {
  // A function cut off by the end of the text has no body field.
  const auto structure = structure_of(CodeLanguage::Go, "func f(a int)");
  ASSERT_EQ(structure.symbols.size(), 1u);
  EXPECT_EQ(structure.symbols[0].signature, "func f(a int)");
  EXPECT_EQ(outline_of(CodeLanguage::Rust, "struct Unit;\n"), "Struct Unit = struct Unit;\n");
}

// Only the text that holds the bad byte is lost: the name X is read separately and survives, while
// the signature becomes empty. An unreadable documentation comment counts as none, since a present
// but empty one would still print " # ".
TEST(Frame, TextThatIsNotUtf8ReadsAsEmpty) {
  // Each text taken from the source holds a byte that is never valid UTF-8.
  EXPECT_EQ(outline_of(CodeLanguage::Go, "package p\nvar X = \"\xff\"\n"), "Constant X = \n");
  EXPECT_EQ(outline_of(CodeLanguage::Python, "X = b'\xC0\xAF'\n"), "Constant X = \n");
  EXPECT_EQ(outline_of(CodeLanguage::Rust, "/// \xff\nfn f() {}\n"), "Function f = fn f()\n");
}

TEST(Frame, SyntaxErrorsKeepWhatIsRecognised) {
  EXPECT_EQ(outline_of(CodeLanguage::Rust, "fn a() {}\n}}} let = ;\nfn b() {}\n"),
            "Function a = fn a()\nFunction b = fn b()\n");
  EXPECT_EQ(outline_of(CodeLanguage::Python, "def a():\n  pass\n)))\ndef b(): pass\n"),
            "Function a = def a():\nFunction b = def b():\n");
}

// The size check must be an ASSERT, because back() on an empty list is undefined. The last
// function ends just before the final line feed, hence size() - 1.
TEST(Frame, VeryLongFilesAreReadWhole) {
  std::string source;
  constexpr int kFunctions = 20000;
  for (int i = 0; i < kFunctions; ++i) source += "/// doc\nfn f" + std::to_string(i) + "() {}\n";
  const auto structure = structure_of(CodeLanguage::Rust, source);
  ASSERT_EQ(structure.symbols.size(), static_cast<std::size_t>(kFunctions));
  EXPECT_EQ(structure.symbols.back().name, std::string("f").append(std::to_string(kFunctions - 1)));
  EXPECT_EQ(structure.symbols.back().doc_comment, "/// doc\n");
  EXPECT_EQ(structure.symbols.back().span.end_byte, source.size() - 1);
}

// The non-ASCII spaces take several bytes each, so trimming has to work on whole characters.
// first_line drops a carriage return only when a line feed follows it; a lone one at the end of
// the text stays.
TEST(TextRules, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(core::trim_white_space("\t a b \r\n"), "a b");
  EXPECT_EQ(core::trim_white_space("\u00A0\u3000x\u2028"), "x");
  EXPECT_EQ(core::trim_white_space("   "), "");
  EXPECT_EQ(first_line("a\r\nb"), "a");
  EXPECT_EQ(first_line("a\r"), "a\r");
}

// The closing parenthesis is looked for after the opening one, so the stray ")" in "function) x
// (a) b" is ignored. With no such pair the result is "()".
TEST(TextRules, FirstParenthesisedPartNeverRunsBackwards) {
  EXPECT_EQ(first_parenthesised("function(a, b) a"), "(a, b)");
  EXPECT_EQ(first_parenthesised("function) x (a) b"), "(a)");
  EXPECT_EQ(first_parenthesised("function ) x ("), "()");
  EXPECT_EQ(first_parenthesised("function"), "()");
}

// The empty name passes because no character in it breaks the rule. Digits, hyphens and spaces
// fail along with lower-case letters.
TEST(TextRules, UppercaseNamesFollowTheUnicodeProperty) {
  for (std::string_view name : {"MAX", "A_B", "_", "", "ÀÉ", "ΔΣ", "ЖЯ"})
    EXPECT_TRUE(is_uppercase_or_underscore(name)) << name;
  for (std::string_view name : {"Max", "A1", "A-B", "A B", "ß"})
    EXPECT_FALSE(is_uppercase_or_underscore(name)) << name;
}

// The rejected texts cover a byte that never occurs in UTF-8, two overlong forms, a surrogate, a
// value above U+10FFFF and a sequence cut short.
TEST(TextRules, Utf8Validation) {
  EXPECT_TRUE(core::is_valid_utf8("héllo €𝄞"));
  for (std::string_view bad :
       {"\xff", "\xC0\xAF", "\xE0\x80\xAF", "\xed\xa0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(core::is_valid_utf8(bad));
  }
}

}  // namespace
}  // namespace kel::ast
