/*
 * Turns a parsed structure into plain text that the test tables can compare as one string. Symbols
 * are written first, each followed by its children one level deeper, then the imports, whatever
 * their order in the source. The checks parse, render and compare through the same path, so
 * changing the format here means changing every expected text.
 */
#include "outline.h"

#include <gtest/gtest.h>

#include "ast/parse_code_structure.h"

namespace kel::ast::testing {
namespace {

// Keeps each record on one line; tabs and backslashes pass through unchanged.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

void render(const CodeSymbol& symbol, int depth, std::string& out) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += symbol_kind_name(symbol.kind);
  out += ' ';
  out += escaped(symbol.name);
  if (symbol.parent) out += " ^" + escaped(*symbol.parent);
  out += " = " + escaped(symbol.signature);
  if (symbol.doc_comment) out += " # " + escaped(*symbol.doc_comment);
  out += '\n';
  for (const CodeSymbol& child : symbol.children) render(child, depth + 1, out);
}

}  // namespace

std::string outline(const CodeStructure& structure) {
  std::string out;
  for (const CodeSymbol& symbol : structure.symbols) render(symbol, 0, out);
  for (const CodeImport& import : structure.imports) {
    out += "import " + escaped(import.path);
    if (import.alias) out += " as " + escaped(*import.alias);
    out += '\n';
  }
  return out;
}

std::string outline_of(CodeLanguage language, std::string_view source) {
  const auto structure = parse_code_structure(source, language);
  // The marker keeps a failed parse apart from a source that declares nothing, which renders as
  // "".
  if (!structure) return "<no tree>";
  return outline(*structure);
}

void expect_outlines(CodeLanguage language, const std::vector<OutlineCase>& cases) {
  for (const OutlineCase& c : cases) {
    EXPECT_EQ(outline_of(language, c.source), c.expected) << "case: " << c.what;
  }
}

CodeStructure structure_of(CodeLanguage language, std::string_view source) {
  auto structure = parse_code_structure(source, language);
  // A fatal ASSERT can't be used in a function that returns a value, so a failure is recorded and
  // an empty structure returned.
  EXPECT_TRUE(structure.has_value());
  return structure ? std::move(*structure) : CodeStructure{};
}

}  // namespace kel::ast::testing
