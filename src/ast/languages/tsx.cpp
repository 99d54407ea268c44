// TSX (TypeScript with JSX): the shared ECMAScript rules plus top-level enums, interfaces and
// type aliases.
#include "ast/languages/ecmascript.h"
#include "ast/languages/extractors.h"

namespace kel::ast {

StructureLists extract_tsx_structure(TSNode root, std::string_view source) {
  return extract_ecmascript_structure(root, source, EcmaDialect::TypeScript);
}

}  // namespace kel::ast
