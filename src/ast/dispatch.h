// Hands a parsed tree to the extractor of its language and fills in the language of the result.
#pragma once

#include <tree_sitter/api.h>

#include <string_view>

#include "ast/code_structure.h"

namespace kel::ast {

CodeStructure dispatch_code_extractor(CodeLanguage language, const TSTree* tree,
                                      std::string_view source);

}  // namespace kel::ast
