/*
 * Maps a CodeLanguage to its tree-sitter grammar through a constant table of entry-point
 * functions. The entry points are declared by hand with C linkage, since the grammars define them
 * as C symbols; a misspelt name compiles and fails at link time. The table's order must follow
 * CodeLanguage, as the enumerator's value is the index.
 */
#include "ast/grammars.h"

#include <array>

extern "C" {
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_swift();
const TSLanguage* tree_sitter_kotlin();
const TSLanguage* tree_sitter_scala();
const TSLanguage* tree_sitter_dart();
const TSLanguage* tree_sitter_zig();
const TSLanguage* tree_sitter_lua();
const TSLanguage* tree_sitter_elixir();
const TSLanguage* tree_sitter_haskell();
const TSLanguage* tree_sitter_r();
const TSLanguage* tree_sitter_bash();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_json();
}

namespace kel::ast {
namespace {

using GrammarEntry = const TSLanguage* (*)();

// Indexed by CodeLanguage. PHP is the full grammar (PHP embedded in text).
constexpr std::array<GrammarEntry, kCodeLanguageCount> kGrammars{
    tree_sitter_rust,   tree_sitter_python,  tree_sitter_tsx,     tree_sitter_javascript,
    tree_sitter_go,     tree_sitter_c_sharp, tree_sitter_java,    tree_sitter_c,
    tree_sitter_cpp,    tree_sitter_ruby,    tree_sitter_php,     tree_sitter_swift,
    tree_sitter_kotlin, tree_sitter_scala,   tree_sitter_dart,    tree_sitter_zig,
    tree_sitter_lua,    tree_sitter_elixir,  tree_sitter_haskell, tree_sitter_r,
    tree_sitter_bash,   tree_sitter_html,    tree_sitter_css,     tree_sitter_json,
};

}  // namespace

// The table holds function addresses, which are constant expressions, and the entry point is
// called here on each request. The index is not range-checked: Php is 10 and reaches
// tree_sitter_php, the eleventh entry.
const TSLanguage* grammar_of(CodeLanguage language) {
  return kGrammars[static_cast<std::size_t>(language)]();
}

}  // namespace kel::ast
