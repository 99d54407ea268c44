// The extractor of each language: given the root node of a tree parsed with the language's
// grammar and the source it was parsed from, the symbols and imports the language's rules
// recognise. Each lives in the file of its language beside this header; all share the helpers
// of node_helpers.h.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>

#include "ast/node_helpers.h"

namespace kel::ast {

StructureLists extract_rust_structure(TSNode root, std::string_view source);
StructureLists extract_python_structure(TSNode root, std::string_view source);
StructureLists extract_tsx_structure(TSNode root, std::string_view source);
StructureLists extract_javascript_structure(TSNode root, std::string_view source);
StructureLists extract_go_structure(TSNode root, std::string_view source);
StructureLists extract_csharp_structure(TSNode root, std::string_view source);
StructureLists extract_java_structure(TSNode root, std::string_view source);
StructureLists extract_c_structure(TSNode root, std::string_view source);
StructureLists extract_cpp_structure(TSNode root, std::string_view source);
StructureLists extract_ruby_structure(TSNode root, std::string_view source);
StructureLists extract_php_structure(TSNode root, std::string_view source);
StructureLists extract_swift_structure(TSNode root, std::string_view source);
StructureLists extract_kotlin_structure(TSNode root, std::string_view source);
StructureLists extract_scala_structure(TSNode root, std::string_view source);
StructureLists extract_dart_structure(TSNode root, std::string_view source);
StructureLists extract_zig_structure(TSNode root, std::string_view source);
StructureLists extract_lua_structure(TSNode root, std::string_view source);
StructureLists extract_elixir_structure(TSNode root, std::string_view source);
StructureLists extract_haskell_structure(TSNode root, std::string_view source);
StructureLists extract_r_structure(TSNode root, std::string_view source);
StructureLists extract_bash_structure(TSNode root, std::string_view source);
StructureLists extract_html_structure(TSNode root, std::string_view source);
StructureLists extract_css_structure(TSNode root, std::string_view source);
StructureLists extract_json_structure(TSNode root, std::string_view source);

}  // namespace kel::ast
