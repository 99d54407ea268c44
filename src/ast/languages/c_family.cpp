/*
 * Builds symbols and imports from single C or C++ syntax nodes. Typedefs and prototypes start from
 * the node's declarator, which declarator_name follows down to the declared name using the
 * caller's DeclaratorKinds; tags, macros and includes read a field directly. A symbol builder
 * returns nothing when it finds no name, and the caller then skips the symbol.
 */
#include "ast/languages/c_family.h"

#include "ast/languages/text_rules.h"

namespace kel::ast {
std::optional<std::string> declarator_name(TSNode node, std::string_view source,
                                           const DeclaratorKinds& kinds) {
  // The guard counts the recursion depth; beyond its limit the name is given up, so deeply nested
  // declarators cannot exhaust the stack.
  const NestingGuard guard;
  if (guard.too_deep()) return std::nullopt;
  if (has_kind_in(node, kinds.name_kinds)) return node_text(node, source);
  const auto inner = child_by_field(node, "declarator");
  if (inner) {
    auto name = declarator_name(*inner, source, kinds);
    // For a chain kind the inner answer is final, even when empty. A kind in neither list, such as
    // the array declarator in `typedef int A[4];`, still yields A from inside, and tries its own
    // name field if that fails.
    if (name || has_kind_in(node, kinds.chain_kinds)) return name;
  }
  return field_text(node, "name", source);
}

std::optional<CodeSymbol> tag_symbol(TSNode specifier, std::string_view source, SymbolKind kind) {
  auto name = field_text(specifier, "name", source);
  // Drops anonymous specifiers, such as the one in `typedef struct { int x; } P;`.
  if (!name || name->empty()) return std::nullopt;
  return symbol_of(specifier, std::move(*name), node_text(specifier, source), kind);
}

std::optional<CodeSymbol> typedef_symbol(TSNode node, std::string_view source,
                                         const DeclaratorKinds& kinds) {
  const auto declarator = child_by_field(node, "declarator");
  if (!declarator) return std::nullopt;
  auto name = declarator_name(*declarator, source, kinds);
  if (!name) return std::nullopt;
  return symbol_of(node, std::move(*name), node_text(node, source), SymbolKind::TypeAlias);
}

std::optional<CodeSymbol> macro_symbol(TSNode node, std::string_view source) {
  auto name = field_text(node, "name", source);
  // A parameter list marks a function-like macro, which is not reported.
  if (!name || find_child_by_kind(node, "preproc_params")) return std::nullopt;
  return symbol_of(node, std::move(*name), node_text(node, source), SymbolKind::Constant);
}

CodeImport include_import(TSNode node, std::string_view source) {
  // Without a path field, the directive's whole text stands in for the path.
  return import_of(node, field_text(node, "path", source).value_or(node_text(node, source)));
}

std::optional<CodeSymbol> prototype_symbol(TSNode declaration, std::string_view source,
                                           const DeclaratorKinds& kinds,
                                           const std::optional<std::string>& parent) {
  const auto declarator = child_by_field(declaration, "declarator");
  // The outermost declarator decides: `int f(void);` passes, while `int x;` gives nothing.
  if (!declarator || !has_kind(*declarator, "function_declarator")) return std::nullopt;
  auto name = declarator_name(*declarator, source, kinds);
  if (!name) return std::nullopt;
  CodeSymbol symbol =
      symbol_of(declaration, std::move(*name),
                std::string(without_trailing_semicolons(node_text(declaration, source))),
                function_kind(parent));
  symbol.parent = parent;
  return symbol;
}

}  // namespace kel::ast
