// The rules that JavaScript and TSX share: top-level imports, classes with their methods,
// function declarations, the classes and functions of export statements, and let/const
// declarations of functions and upper-case constants. TSX adds enums, interfaces and type
// aliases at top level.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>

#include "ast/node_helpers.h"

namespace kel::ast {

enum class EcmaDialect { JavaScript, TypeScript };

StructureLists extract_ecmascript_structure(TSNode root, std::string_view source,
                                            EcmaDialect dialect);

}  // namespace kel::ast
