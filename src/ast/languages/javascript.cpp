// JavaScript: the shared ECMAScript rules (imports, classes, functions, exported declarations,
// let/const functions and constants).
#include "ast/languages/ecmascript.h"
#include "ast/languages/extractors.h"

namespace kel::ast {

StructureLists extract_javascript_structure(TSNode root, std::string_view source) {
  return extract_ecmascript_structure(root, source, EcmaDialect::JavaScript);
}

}  // namespace kel::ast
