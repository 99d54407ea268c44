/*
 * Selects an extractor from a constant table of function pointers and runs it on the root node of
 * a parsed tree. The extractor returns just its symbol and import lists; the language is added
 * here to complete the CodeStructure. The table is indexed by enumerator value, so its order must
 * follow CodeLanguage.
 */
#include "ast/dispatch.h"

#include <array>

#include "ast/languages/extractors.h"

namespace kel::ast {
namespace {

using Extractor = StructureLists (*)(TSNode root, std::string_view source);

// Indexed by CodeLanguage.
constexpr std::array<Extractor, kCodeLanguageCount> kExtractors{
    extract_rust_structure,       extract_python_structure, extract_tsx_structure,
    extract_javascript_structure, extract_go_structure,     extract_csharp_structure,
    extract_java_structure,       extract_c_structure,      extract_cpp_structure,
    extract_ruby_structure,       extract_php_structure,    extract_swift_structure,
    extract_kotlin_structure,     extract_scala_structure,  extract_dart_structure,
    extract_zig_structure,        extract_lua_structure,    extract_elixir_structure,
    extract_haskell_structure,    extract_r_structure,      extract_bash_structure,
    extract_html_structure,       extract_css_structure,    extract_json_structure,
};

}  // namespace

// The tree must come from this same source and this language's grammar, because the extractors
// match that grammar's node kinds.
CodeStructure dispatch_code_extractor(CodeLanguage language, const TSTree* tree,
                                      std::string_view source) {
  StructureLists lists =
      kExtractors[static_cast<std::size_t>(language)](ts_tree_root_node(tree), source);
  return CodeStructure{std::move(lists.symbols), std::move(lists.imports), language};
}

}  // namespace kel::ast
