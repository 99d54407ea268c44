// The records of code-structure extraction: what one source text declares and imports.
//
// A `CodeStructure` owns all its texts and lists; nothing in it points into the source or the
// syntax tree it was read from. Positions are the parser's own: zero-based rows, and columns
// counted in bytes from the start of the row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::ast {

// The 24 languages; the value selects the grammar and the extractor.
enum class CodeLanguage : std::uint8_t {
  Rust = 0,
  Python = 1,
  Tsx = 2,
  JavaScript = 3,
  Go = 4,
  CSharp = 5,
  Java = 6,
  C = 7,
  Cpp = 8,
  Ruby = 9,
  Php = 10,
  Swift = 11,
  Kotlin = 12,
  Scala = 13,
  Dart = 14,
  Zig = 15,
  Lua = 16,
  Elixir = 17,
  Haskell = 18,
  R = 19,
  Bash = 20,
  Html = 21,
  Css = 22,
  Json = 23,
};
inline constexpr std::size_t kCodeLanguageCount = 24;

// Kinds of declaration. The values are fixed; 7 is not used by any extractor.
enum class SymbolKind : std::uint8_t {
  Function = 0,
  Method = 1,
  Struct = 2,
  Class = 3,
  Enum = 4,
  Trait = 5,
  Interface = 6,
  Constant = 8,
  Module = 9,
  TypeAlias = 10,
  Impl = 11,
};

// Where a node lies in the source; all six fields always come from one node.
struct SourceSpan {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint32_t start_row = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_row = 0;
  std::uint32_t end_column = 0;

  bool operator==(const SourceSpan&) const = default;
};

// One declaration. Members of a container stand only in its `children`.
struct CodeSymbol {
  std::string name;
  std::string signature;
  std::vector<CodeSymbol> children;
  std::optional<std::string> doc_comment;
  std::optional<std::string> parent;
  SourceSpan span;
  SymbolKind kind = SymbolKind::Function;

  bool operator==(const CodeSymbol&) const = default;
};

// One import, use or include.
struct CodeImport {
  std::string path;
  std::optional<std::string> alias;
  SourceSpan span;

  bool operator==(const CodeImport&) const = default;
};

struct CodeStructure {
  std::vector<CodeSymbol> symbols;
  std::vector<CodeImport> imports;
  CodeLanguage language = CodeLanguage::Rust;
};

// The record names of the enumerations ("Rust", "CSharp", "Function", "TypeAlias", ...).
std::string_view code_language_name(CodeLanguage language);
std::string_view symbol_kind_name(SymbolKind kind);

// The grammar name of a language, as in its entry point `tree_sitter_<name>` ("rust",
// "c_sharp", "tsx", ...), and the language of such a name.
std::string_view grammar_name(CodeLanguage language);
std::optional<CodeLanguage> language_from_grammar_name(std::string_view name);

}  // namespace kel::ast
