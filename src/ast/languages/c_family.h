// The rules that C and C++ share: the name a declarator chain declares, named struct and enum
// specifiers, typedefs, object-like macros, function prototypes and include directives.
//
// The builders return symbols without documentation; the walker that holds the node's siblings
// adds it.
#pragma once

#include <tree_sitter/api.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ast/node_helpers.h"

namespace kel::ast {

// How a language's declarators name what they declare: a node of a `name_kinds` kind is the name
// itself; a node of a `chain_kinds` kind hands the question to its "declarator" child; any other
// node tries its "declarator" child and then its "name" child.
struct DeclaratorKinds {
  std::initializer_list<std::string_view> name_kinds;
  std::initializer_list<std::string_view> chain_kinds;
};

std::optional<std::string> declarator_name(TSNode node, std::string_view source,
                                           const DeclaratorKinds& kinds);

// A struct or enum specifier with a non-empty name; its whole text is the signature.
std::optional<CodeSymbol> tag_symbol(TSNode specifier, std::string_view source, SymbolKind kind);

// A typedef named by its first declarator; its whole text is the signature.
std::optional<CodeSymbol> typedef_symbol(TSNode node, std::string_view source,
                                         const DeclaratorKinds& kinds);

// An object-like macro; the directive's whole text, line end included, is the signature.
std::optional<CodeSymbol> macro_symbol(TSNode node, std::string_view source);

// The header named by an include, delimiters kept.
CodeImport include_import(TSNode node, std::string_view source);

// A prototype: a declaration whose first declarator is itself a function declarator. A `Method`
// when a parent is given.
std::optional<CodeSymbol> prototype_symbol(TSNode declaration, std::string_view source,
                                           const DeclaratorKinds& kinds,
                                           const std::optional<std::string>& parent);

}  // namespace kel::ast
