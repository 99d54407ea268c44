// Kotlin: the package header as a module, classes, interfaces, enums and objects as containers
// of their members, functions and properties; import directives.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

using Container = std::optional<std::string>;

// Declared ahead because the calls form a cycle: this function reaches kotlin_class_symbol through
// declaration_symbol, and that calls back here for the members of a body. The container is empty
// at top level and holds the name of the enclosing type inside one.
void visit_kotlin_node(const Children& siblings, std::size_t index, std::string_view source,
                       StructureLists& lists, const Container& container);

// The "name" field's text, else the first identifier's.
std::optional<std::string> declared_name(TSNode node, std::string_view source) {
  return field_or_child_text(node, "name", {"identifier"}, source);
}

// The modifiers are examined before the keyword, since "enum class Color" also contains the
// "class" token and would otherwise be taken for a plain class. Other modifiers change nothing:
// "data class" stays a class.
SymbolKind class_kind(TSNode node, std::string_view source) {
  if (const auto modifiers = find_child_by_kind(node, "modifiers")) {
    for (const TSNode modifier : Children(*modifiers)) {
      if (has_kind(modifier, "class_modifier") && node_text(modifier, source) == "enum")
        return SymbolKind::Enum;
    }
  }
  // The first of the two keywords among the direct children decides, and a node with neither
  // counts as a class.
  for (const TSNode child : Children(node)) {
    if (has_kind(child, "class")) return SymbolKind::Class;
    if (has_kind(child, "interface")) return SymbolKind::Interface;
  }
  return SymbolKind::Class;
}

// Serves classes, interfaces, enums and objects alike, the caller having chosen the kind. Without
// a name neither the type nor its members are reported.
std::optional<CodeSymbol> kotlin_class_symbol(TSNode node, std::string_view source,
                                              SymbolKind kind) {
  auto name = declared_name(node, source);
  if (!name) return std::nullopt;
  const auto first_body = find_child_of_kinds(node, {"class_body", "enum_class_body"});
  // The signature stops where the first body begins, or is the whole text of a type without one.
  // The name is copied because it is passed on below as the container of the members.
  CodeSymbol symbol = symbol_of(
      node, *name, first_body ? header_before(node, *first_body, source) : node_text(node, source),
      kind);
  // A separate set of lists keeps the members out of the caller's symbols; just its symbols are
  // carried over into the children.
  StructureLists members;
  for (const TSNode body : Children(node)) {
    if (!has_kind_in(body, {"class_body", "enum_class_body"})) continue;
    const Children children(body);
    for (std::size_t i = 0; i < children.size(); ++i)
      visit_kotlin_node(children, i, source, members, name);
  }
  symbol.children = std::move(members.symbols);
  return symbol;
}

// The container does not affect the name or signature; it is handed to function_kind to settle the
// symbol's kind. A function without a body node, such as an abstract one, is signed with its whole
// text.
std::optional<CodeSymbol> function_symbol(TSNode node, std::string_view source,
                                          const Container& container) {
  auto name = declared_name(node, source);
  if (!name) return std::nullopt;
  const auto body = find_child_by_kind(node, "function_body");
  return symbol_of(node, std::move(*name),
                   body ? header_before(node, *body, source) : node_text(node, source),
                   function_kind(container));
}

// The order of the children matters: in "val size = count" the variable_declaration holding "size"
// comes before the initialiser, so the search ends before it can reach "count".
std::optional<std::string> property_name(TSNode node, std::string_view source) {
  for (const TSNode child : Children(node)) {
    if (has_kind(child, "identifier")) return node_text(child, source);
    if (!has_kind(child, "variable_declaration")) continue;
    if (auto name = first_identifier_text(child, source)) return name;
  }
  return std::nullopt;
}

std::optional<CodeSymbol> property_symbol(TSNode node, std::string_view source) {
  auto name = property_name(node, source);
  if (!name || name->empty()) return std::nullopt;
  // Signed with the first line, so a getter or an initialiser continuing on later lines is left
  // out.
  return symbol_of(node, std::move(*name), first_line_of(node, source), SymbolKind::Constant);
}

// For "package a.b" the symbol is named "a.b" and signed with the trimmed header. A header with
// nothing after the keyword gives no symbol.
std::optional<CodeSymbol> package_symbol(TSNode node, std::string_view source) {
  const std::string text = node_text(node, source);
  std::string path(directive_payload(text, "package"));
  if (path.empty()) return std::nullopt;
  return symbol_of(node, std::move(path), std::string(core::trim_white_space(text)),
                   SymbolKind::Module);
}

std::optional<CodeSymbol> declaration_symbol(TSNode node, std::string_view source,
                                             const Container& container) {
  const std::string_view kind = node_kind(node);
  if (kind == "class_declaration")
    return kotlin_class_symbol(node, source, class_kind(node, source));
  // An object has no class or interface keyword to inspect, so its kind is fixed here instead of
  // going through class_kind.
  if (kind == "object_declaration") return kotlin_class_symbol(node, source, SymbolKind::Class);
  if (kind == "function_declaration") return function_symbol(node, source, container);
  if (kind == "property_declaration") return property_symbol(node, source);
  return std::nullopt;
}

// Handles one node, at top level or inside a type. Recursion goes through class and enum bodies
// and not through function bodies, so declarations local to a function are not reported.
void visit_kotlin_node(const Children& siblings, std::size_t index, std::string_view source,
                       StructureLists& lists, const Container& container) {
  const NestingGuard guard;
  // Types nested beyond the limit lose their deeper members without an error; what was gathered
  // further out is kept.
  if (guard.too_deep()) return;
  const TSNode node = siblings[index];
  if (has_kind(node, "import")) {
    lists.imports.push_back(
        import_of(node, std::string(directive_payload(node_text(node, source), "import"))));
    return;
  }
  if (has_kind(node, "package_header")) {
    if (auto package = package_symbol(node, source)) lists.symbols.push_back(std::move(*package));
    return;
  }
  auto symbol = declaration_symbol(node, source, container);
  if (!symbol) return;
  // The position among the siblings goes along with the symbol, as the node alone does not tell
  // what was written before it.
  append_member(std::move(*symbol), siblings, index, source, container, lists.symbols);
}

}  // namespace

// Visits the direct children of the root in source order, with no container, which marks their
// symbols as top level.
StructureLists extract_kotlin_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children nodes(root);
  for (std::size_t i = 0; i < nodes.size(); ++i)
    visit_kotlin_node(nodes, i, source, lists, std::nullopt);
  return lists;
}

}  // namespace kel::ast
