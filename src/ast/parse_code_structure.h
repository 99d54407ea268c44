// The entry of code-structure extraction: parse a source text with the grammar of a language
// and return what it declares and imports.
//
// A pure function: each call owns its parser and tree and frees both before returning, so calls
// may run on any threads at once. Extraction never reports an error: a text that does not parse
// cleanly still yields what is recognised, and text that is not valid UTF-8 reads as "". The one
// exception is a text on which the parser's work runs away, which yields none.
#pragma once

#include <tree_sitter/api.h>

#include <memory>
#include <optional>
#include <string_view>

#include "ast/code_structure.h"

namespace kel::ast {

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// The syntax tree of `source` (UTF-8 expected, not validated), or null when the grammar cannot
// be set on a parser, the parser returns no tree, or the parse takes more work than any real text
// of that size (error recovery going round in circles on hostile text). The source is not copied;
// the tree refers to it only by offsets. The runtime counts offsets in 32 bits, so a text is read
// up to its first 4 GiB - 1 bytes and no further.
TreePtr parse_tree(std::string_view source, CodeLanguage language);

// The structure of `source`; none only when no tree could be built (see `parse_tree`), so that no
// text takes unbounded time or memory. A text that yields nothing gives empty lists with the
// requested language.
std::optional<CodeStructure> parse_code_structure(std::string_view source, CodeLanguage language);

}  // namespace kel::ast
