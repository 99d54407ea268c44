// Swift: classes, structs, enums (one grammar node, told apart by keyword) and protocols as
// containers of their functions, properties and type aliases; top-level functions, properties
// and type aliases; top-level import declarations.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

using Container = std::optional<std::string>;

// Declared ahead because container_symbol walks a body with it, while it reaches container_symbol
// through declaration_symbol.
void walk_swift_node(TSNode node, std::string_view source, StructureLists& lists,
                     const Container& container);

// The children include keyword tokens, so the first "enum", "struct" or "class" token in source
// order decides. "struct P {}" stops at its "struct" token and gives Struct.
SymbolKind class_declaration_kind(TSNode node) {
  for (const TSNode child : Children(node)) {
    const std::string_view kind = node_kind(child);
    if (kind == "enum") return SymbolKind::Enum;
    if (kind == "struct") return SymbolKind::Struct;
    if (kind == "class") return SymbolKind::Class;
  }
  return SymbolKind::Class;  // actors and extensions
}

// A type or protocol whose body (the first child of one of `body_kinds`) gives its children.
std::optional<CodeSymbol> container_symbol(TSNode node, std::string_view source, SymbolKind kind,
                                           std::initializer_list<std::string_view> body_kinds) {
  auto name = child_text_of_kind(node, "type_identifier", source);
  if (!name) return std::nullopt;
  std::optional<TSNode> body;
  for (std::string_view body_kind : body_kinds) {
    // The assignment inside the condition is intended: it keeps the body found and ends the search
    // at the first kind that is present.
    if ((body = find_child_by_kind(node, body_kind))) break;
  }
  // Without a body there is no point at which to cut the header, so the first line serves as
  // signature and the children stay empty.
  if (!body) return symbol_of(node, std::move(*name), first_line_of(node, source), kind);
  // The name is copied, not moved, because the walk below passes it on as the container of the
  // members.
  CodeSymbol symbol = symbol_of(node, *name, header_before(node, *body, source), kind);
  StructureLists members;
  // The walk loops over the children of the node it is given, so the body itself is passed.
  // Imports collected in this local list are dropped with it.
  walk_swift_node(*body, source, members, name);
  symbol.children = std::move(members.symbols);
  return symbol;
}

// With a body the signature ends just before it; without one, as for a protocol requirement, it is
// the whole trimmed text. The container only selects the function kind.
std::optional<CodeSymbol> swift_function_symbol(TSNode node, std::string_view source,
                                                const Container& container) {
  auto name = child_text_of_kind(node, "simple_identifier", source);
  if (!name) return std::nullopt;
  const auto body = find_child_by_kind(node, "function_body");
  std::string signature = body ? header_before(node, *body, source)
                               : std::string(core::trim_white_space(node_text(node, source)));
  return symbol_of(node, std::move(*name), std::move(signature), function_kind(container));
}

// Searches depth first for a simple_identifier, entering only the two wrapper kinds below, so
// identifiers inside other children, such as an initial value, are not taken for the name.
// Recursing inside the loop is fine because Children holds its own copy of the nodes.
std::optional<std::string> swift_property_name(TSNode node, std::string_view source) {
  const NestingGuard guard;
  if (guard.too_deep()) return std::nullopt;
  for (const TSNode child : Children(node)) {
    const std::string_view kind = node_kind(child);
    if (kind == "simple_identifier") return node_text(child, source);
    if (kind == "pattern" || kind == "directly_assignable_expression") {
      // A wrapper without a name does not end the search; the next sibling is tried.
      if (auto name = swift_property_name(child, source)) return name;
    }
  }
  return std::nullopt;
}

std::optional<CodeSymbol> declaration_symbol(TSNode node, std::string_view source,
                                             const Container& container) {
  const std::string_view kind = node_kind(node);
  if (kind == "class_declaration") {
    // Classes, structs and enums share this node kind but not the body kind, so both are offered.
    return container_symbol(node, source, class_declaration_kind(node),
                            {"class_body", "enum_class_body"});
  }
  if (kind == "protocol_declaration")
    return container_symbol(node, source, SymbolKind::Interface, {"protocol_body"});
  if (kind == "function_declaration" || kind == "protocol_function_declaration") {
    return swift_function_symbol(node, source, container);
  }
  if (kind == "property_declaration") {
    auto name = swift_property_name(node, source);
    if (!name) return std::nullopt;
    // Only the first line is kept, so accessors on later lines stay out: a property opening with
    // "var x: Int {" has exactly that as its signature.
    return symbol_of(node, std::move(*name), first_line_of(node, source), SymbolKind::Constant);
  }
  if (kind == "typealias_declaration") {
    auto name = child_text_of_kind(node, "type_identifier", source);
    if (!name) return std::nullopt;
    return symbol_of(node, std::move(*name),
                     std::string(core::trim_white_space(node_text(node, source))),
                     SymbolKind::TypeAlias);
  }
  return std::nullopt;
}

// Removes one leading keyword and the space around it: "import Foundation" becomes "Foundation".
// Text that begins otherwise, for example with an attribute, is kept whole. The path is a view
// into the local text, so it is copied before returning.
CodeImport import_declaration(TSNode node, std::string_view source) {
  const std::string text = node_text(node, source);
  std::string_view path = core::trim_white_space(text);
  if (path.starts_with("import")) path = core::trim_white_space(path.substr(6));
  return import_of(node, std::string(path));
}

// Visits the children of the node, not the node itself. A body found among them is walked into the
// same lists with the same container, so it adds depth for the guard but no level in the result.
void walk_swift_node(TSNode node, std::string_view source, StructureLists& lists,
                     const Container& container) {
  const NestingGuard guard;
  if (guard.too_deep()) return;
  const Children children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const TSNode child = children[i];
    const std::string_view kind = node_kind(child);
    if (kind == "class_body" || kind == "enum_class_body" || kind == "protocol_body") {
      walk_swift_node(child, source, lists, container);
      continue;
    }
    if (kind == "import_declaration") {
      lists.imports.push_back(import_declaration(child, source));
      continue;
    }
    auto symbol = declaration_symbol(child, source, container);
    // Unrecognised kinds and declarations without a name end here, and their subtrees are not
    // searched.
    if (!symbol) continue;
    append_member(std::move(*symbol), children, i, source, container, lists.symbols);
  }
}

}  // namespace

StructureLists extract_swift_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  walk_swift_node(root, source, lists, std::nullopt);
  return lists;
}

}  // namespace kel::ast
