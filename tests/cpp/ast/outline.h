// Test helpers: a one-line-per-record rendering of a CodeStructure, so that fixture tables can
// state the expected declarations and imports of a source text as readable text.
//
//   <indent>Kind name [^parent] = signature [# doc]     one line per symbol, children indented
//   import path [as alias]                              one line per import, after the symbols
//
// Line feeds and carriage returns inside texts are shown as \n and \r.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ast/code_structure.h"

namespace kel::ast::testing {

std::string outline(const CodeStructure& structure);

// Parses `source` as `language` and renders the result ("<no tree>" when there is none).
std::string outline_of(CodeLanguage language, std::string_view source);

struct OutlineCase {
  std::string_view what;
  std::string_view source;
  std::string_view expected;
};

// Checks every case of a table, naming the failing ones.
void expect_outlines(CodeLanguage language, const std::vector<OutlineCase>& cases);

// The structure of `source`, failing the test when no tree is built.
CodeStructure structure_of(CodeLanguage language, std::string_view source);

}  // namespace kel::ast::testing
