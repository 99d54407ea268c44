// HTML, CSS and JSON: outlines of documents that declare nothing.
#include <gtest/gtest.h>

#include <string>

#include "outline.h"

namespace kel::ast {
namespace {

// Tag names match in any case, but the attribute must be written href in lower case and its value
// must be quoted. Elements with an id come out as a flat list, each parent before its children. An
// id that is present but empty still counts, leaving two spaces where the name would be.
TEST(HtmlExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::Html,
      {
          {"link imports", "<link rel=\"stylesheet\" href=\"a.css\">\n<link href='b.css'>\n",
           "import a.css\nimport b.css\n"},
          {"case rules and unquoted values",
           "<LINK href=\"a.css\">\n<link HREF=\"b.css\">\n<link href=c.css>\n", "import a.css\n"},
          {"scripts and styles",
           "<script src=\"a.js\"></script>\n<script>go()</script>\n<style>p{}</style>\n",
           "Module script = \nModule style = \nimport a.js\n"},
          {"ids, nested, parents first",
           "<div id=\"a\"><p id=\"b\"></p><span id=\"\"></span></div>\n",
           "Constant a = <div>\nConstant b = <p>\nConstant  = <span>\n"},
          {"template with an id", "<template id=\"t\"><b id=\"x\"></b></template>\n",
           "Module template = \nConstant t = <template>\nConstant x = <b>\n"},
          {"self-closing tags give nothing", "<div id=\"a\" />\n", ""},
      });
}

// An element selector such as p alone gives nothing, but a descendant selector is kept whole.
// Rules inside a media block are not listed. An @import with an empty url() still produces an
// import, with an empty path.
TEST(CssExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::Css,
      {
          {"class, id and element selectors", ".a, #b, p { color: red; }\n",
           "Constant .a = .a\nConstant #b = #b\n"},
          {"descendant selector", ".a p { }\n", "Constant .a p = .a p\n"},
          {"media block", "@media screen and (min-width: 1px) {\n  .x { }\n}\n",
           "Module @media screen and (min-width: 1px) = @media screen and (min-width: 1px)\n"},
          {"keyframes", "@keyframes fade { from { opacity: 0; } }\n",
           "Function fade = @keyframes fade\n"},
          {"import forms",
           "@import url(\"a.css\");\n@import url(b.css);\n@import \"c.css\";\n@import "
           "'d.css';\n@import url();\n@import URL(\"e.css\");\n",
           "import a.css\nimport b.css\nimport c.css\nimport d.css\nimport \nimport e.css\n"},
      });
}

// Only two levels are read: b appears as a Module under o, but its own member deep does not. A
// plain value's signature is its text, while an object's is empty. Duplicate keys are all kept in
// source order.
TEST(JsonExtractor, Declarations) {
  testing::expect_outlines(
      CodeLanguage::Json,
      {
          {"documents without a top-level object", "[{\"a\": 1}]\n\"s\"\n", ""},
          {"empty object", "{}\n", ""},
          {"members and one nested level",
           "{\"s\": \"x\", \"n\": 1, \"o\": {\"a\": true, \"b\": {\"deep\": 1}}}\n",
           "Constant s = \"x\"\nConstant n = 1\nModule o = \n  Constant a = true\n  Module b = \n"},
          {"array value keeps its text", "{\"a\": [\n  {\"x\": 1}\n]}\n",
           "Constant a = [\\n  {\"x\": 1}\\n]\n"},
          {"duplicate and empty keys", "{\"k\": 1, \"k\": 2, \"\": 3}\n",
           "Constant k = 1\nConstant k = 2\nConstant  = 3\n"},
          {"escaped quote at the end of a key", "{\"a\\\"\": 1}\n", "Constant a\\ = 1\n"},
          {"sequence of objects", "{\"a\": 1}\n{\"b\": 2}\n", "Constant a = 1\nConstant b = 2\n"},
          {"invalid UTF-8 key reads as empty", "{\"\xff\": 1}\n", "Constant  = 1\n"},
      });
}

// Follows only the first child at each level, which is enough for a single chain of namespaces. It
// loops instead of recursing, so a deep result can't exhaust the stack here.
std::size_t nesting_depth(const std::vector<CodeSymbol>& symbols) {
  std::size_t depth = 0;
  for (const std::vector<CodeSymbol>* level = &symbols; !level->empty();
       level = &level->front().children)
    ++depth;
  return depth;
}

TEST(Walkers, DeepNestingIsBoundedNotFatal) {
  // Far deeper than any real program: the walk stops descending instead of exhausting the stack.
  constexpr int kDepth = 20000;
  std::string source;
  for (int i = 0; i < kDepth; ++i) source += "namespace n {";
  source += std::string(kDepth, '}');
  const auto structure = testing::structure_of(CodeLanguage::CSharp, source);
  const std::size_t depth = nesting_depth(structure.symbols);
  // The bounds are loose on purpose, so the exact limit can change without touching this test. A
  // failed parse would give depth 0 and be caught by the lower bound.
  EXPECT_GT(depth, 100u);
  EXPECT_LT(depth, static_cast<std::size_t>(kDepth));
}

}  // namespace
}  // namespace kel::ast
