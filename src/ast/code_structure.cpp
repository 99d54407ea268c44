/*
 * Translates languages and symbol kinds into fixed spellings, and a grammar spelling back into its
 * language. Both spellings of a language share one row of a constant table, and the row number is
 * the enumerator's value: the forward lookups index the table and the reverse lookup scans it. The
 * rows must therefore stay in CodeLanguage order. A surplus row fails to compile, but a swapped or
 * missing one does not.
 */
#include "ast/code_structure.h"

#include <array>

namespace kel::ast {
namespace {

struct LanguageNames {
  std::string_view record;
  std::string_view grammar;
};

// Indexed by CodeLanguage.
constexpr std::array<LanguageNames, kCodeLanguageCount> kLanguageNames{{
    {"Rust", "rust"},       {"Python", "python"},
    {"Tsx", "tsx"},         {"JavaScript", "javascript"},
    {"Go", "go"},           {"CSharp", "c_sharp"},
    {"Java", "java"},       {"C", "c"},
    {"Cpp", "cpp"},         {"Ruby", "ruby"},
    {"Php", "php"},         {"Swift", "swift"},
    {"Kotlin", "kotlin"},   {"Scala", "scala"},
    {"Dart", "dart"},       {"Zig", "zig"},
    {"Lua", "lua"},         {"Elixir", "elixir"},
    {"Haskell", "haskell"}, {"R", "r"},
    {"Bash", "bash"},       {"Html", "html"},
    {"Css", "css"},         {"Json", "json"},
}};

}  // namespace

// The value is the index, with no range check: CSharp is 5 and selects the sixth row.
std::string_view code_language_name(CodeLanguage language) {
  return kLanguageNames[static_cast<std::size_t>(language)].record;
}

std::string_view grammar_name(CodeLanguage language) {
  return kLanguageNames[static_cast<std::size_t>(language)].grammar;
}

// The match is exact, so "c_sharp" gives CSharp while "CSharp" gives nothing.
std::optional<CodeLanguage> language_from_grammar_name(std::string_view name) {
  for (std::size_t i = 0; i < kLanguageNames.size(); ++i) {
    if (kLanguageNames[i].grammar == name) return static_cast<CodeLanguage>(i);
  }
  return std::nullopt;
}

std::string_view symbol_kind_name(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Function:
      return "Function";
    case SymbolKind::Method:
      return "Method";
    case SymbolKind::Struct:
      return "Struct";
    case SymbolKind::Class:
      return "Class";
    case SymbolKind::Enum:
      return "Enum";
    case SymbolKind::Trait:
      return "Trait";
    case SymbolKind::Interface:
      return "Interface";
    case SymbolKind::Constant:
      return "Constant";
    case SymbolKind::Module:
      return "Module";
    case SymbolKind::TypeAlias:
      return "TypeAlias";
    case SymbolKind::Impl:
      return "Impl";
  }
  // Reached for a value that names no enumerator, such as the skipped 7.
  return "";
}

}  // namespace kel::ast
