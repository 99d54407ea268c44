/*
 * Gives each of the languages below an extractor that looks at neither the syntax tree nor the
 * source and returns an empty StructureLists. The parameters stay unnamed because nothing reads
 * them. A caller therefore gets an ordinary result without symbols or imports, not an error, and
 * cannot tell it from the result for a source that declares nothing. The functions share no state
 * and can be called in any order.
 */
#include "ast/languages/extractors.h"
namespace kel::ast {
StructureLists extract_csharp_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_java_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_c_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_cpp_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_ruby_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_php_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_swift_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_kotlin_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_scala_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_dart_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_zig_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_lua_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_elixir_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_haskell_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_r_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_bash_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_html_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_css_structure(TSNode, std::string_view) { return {}; }
StructureLists extract_json_structure(TSNode, std::string_view) { return {}; }
}
