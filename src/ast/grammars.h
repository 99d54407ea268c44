// The tree-sitter grammar of each language: a constant table of the 24 grammar entry points,
// indexed by CodeLanguage. Referencing every entry point here also keeps all 24 grammars
// linked into whatever links this component.
#pragma once

#include <tree_sitter/api.h>

#include "ast/code_structure.h"

namespace kel::ast {

const TSLanguage* grammar_of(CodeLanguage language);

}  // namespace kel::ast
