// PHP: namespaces and types as containers of their members (methods, properties, constants),
// functions, constants, and namespace use declarations as imports. An unbraced namespace holds
// the declarations that follow it up to the next namespace, which the outer walk reports at top
// level as well.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

using Enclosing = std::optional<std::string>;

// Declared ahead because types and namespaces walk their own bodies with it, while it in turn
// builds types and namespaces.
void walk_php_node(TSNode node, std::string_view source, StructureLists& lists,
                   const Enclosing& enclosing);

// An empty result means "not a type" and sends declaration_symbols on to test for functions and
// constants.
std::optional<SymbolKind> type_kind(TSNode node) {
  const std::string_view kind = node_kind(node);
  if (kind == "class_declaration") return SymbolKind::Class;
  if (kind == "trait_declaration") return SymbolKind::Trait;
  if (kind == "interface_declaration") return SymbolKind::Interface;
  if (kind == "enum_declaration") return SymbolKind::Enum;
  return std::nullopt;
}

// Builds a type together with its members by walking its declaration_list with the type's own name
// as the enclosing one. Without such a body the first line becomes the signature and there are no
// children.
std::optional<CodeSymbol> build_php_type_symbol(TSNode node, std::string_view source,
                                                SymbolKind kind) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  const auto body = find_child_by_kind(node, "declaration_list");
  if (!body) return symbol_of(node, std::move(*name), first_line_of(node, source), kind);
  // The name is copied here, not moved, because the walk below still needs it as the enclosing
  // name.
  CodeSymbol symbol = symbol_of(node, *name, header_before(node, *body, source), kind);
  StructureLists members;
  walk_php_node(*body, source, members, name);
  // Only the symbols are taken over; whatever the walk put into members.imports is dropped.
  symbol.children = std::move(members.symbols);
  return symbol;
}

std::optional<CodeSymbol> build_php_function_symbol(TSNode node, std::string_view source) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  return symbol_of(node, std::move(*name), text_before_field(node, "body", source),
                   SymbolKind::Function);
}

// The body is handed on as an optional, since abstract and interface methods have none. Whether
// the result counts as a method or a function is decided by function_kind from the enclosing name.
std::optional<CodeSymbol> method_symbol(TSNode node, std::string_view source,
                                        const Enclosing& enclosing) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  return symbol_of(node, std::move(*name),
                   header_or_statement(node, child_by_field(node, "body"), source),
                   function_kind(enclosing));
}

// One constant per element, each spanning its element. The grammar marks an element's name
// only by its kind, so that child stands in for a missing "name" field.
std::vector<CodeSymbol> build_php_constants(TSNode node, std::string_view source) {
  std::vector<CodeSymbol> constants;
  // The elements share the text of the whole declaration: "const A = 1, B = 2;" gives the two
  // symbols A and B, both with the signature "const A = 1, B = 2".
  const std::string signature(without_trailing_semicolons(node_text(node, source)));
  for (const TSNode element : Children(node)) {
    if (!has_kind(element, "const_element")) continue;
    auto name = field_text(element, "name", source);
    if (!name) name = child_text_of_kind(element, "name", source);
    if (name)
      constants.push_back(symbol_of(element, std::move(*name), signature, SymbolKind::Constant));
  }
  return constants;
}

// One constant per property, all spanning the whole declaration.
std::vector<CodeSymbol> property_symbols(TSNode node, std::string_view source) {
  std::vector<CodeSymbol> properties;
  const std::string signature(without_trailing_semicolons(node_text(node, source)));
  for (const TSNode element : Children(node)) {
    if (!has_kind(element, "property_element")) continue;
    auto name = field_text(element, "name", source);
    if (name && !name->empty())
      properties.push_back(symbol_of(node, std::move(*name), signature, SymbolKind::Constant));
  }
  return properties;
}

// The whole statement is kept as the import path, so a grouped use such as "use A\{B, C};" is one
// import, not two.
CodeImport use_import(TSNode node, std::string_view source) {
  return import_of(node, std::string(core::trim_white_space(node_text(node, source))));
}

// The declarations that both the walk and an unbraced namespace take: types, constants and
// functions.
std::vector<CodeSymbol> declaration_symbols(TSNode node, std::string_view source) {
  // A type or function arrives through symbol, constants directly through made; the branches
  // exclude each other. Any other kind leaves made empty, which lets callers pass each sibling in
  // without checking it first.
  std::vector<CodeSymbol> made;
  std::optional<CodeSymbol> symbol;
  if (const auto kind = type_kind(node)) {
    symbol = build_php_type_symbol(node, source, *kind);
  } else if (has_kind(node, "function_definition")) {
    symbol = build_php_function_symbol(node, source);
  } else if (has_kind(node, "const_declaration")) {
    made = build_php_constants(node, source);
  }
  if (symbol) made.push_back(std::move(*symbol));
  return made;
}

// Needs the siblings and the index, not just the node, because an unbraced namespace owns nodes
// that follow it in the tree. Imports go to the caller's list, as a symbol has no place for them
// here.
CodeSymbol build_php_namespace_symbol(const Children& siblings, std::size_t index,
                                      std::string_view source, std::vector<CodeImport>& imports) {
  const TSNode node = siblings[index];
  // PHP allows a braced namespace without a name, which is the global one; it is shown as
  // "(anonymous)".
  std::string name = field_text(node, "name", source).value_or("(anonymous)");
  CodeSymbol symbol = symbol_of(node, name, "namespace " + name, SymbolKind::Module);
  // Set here because walk_php_node stores a namespace directly and does not pass it through
  // append_members.
  symbol.doc_comment = collect_doc_comment(siblings, index, source);
  if (const auto body = find_child_by_kind(node, "compound_statement")) {
    StructureLists members;
    // A braced namespace is walked in full, so its imports are first collected in members and then
    // added to the caller's list.
    walk_php_node(*body, source, members, name);
    symbol.children = std::move(members.symbols);
    imports.insert(imports.end(), members.imports.begin(), members.imports.end());
    return symbol;
  }
  // Stops at the next namespace or at the end of the siblings. For namespace A, class X, namespace
  // B, class Y, the first scan takes X and the second takes Y.
  for (std::size_t i = index + 1;
       i < siblings.size() && !has_kind(siblings[i], "namespace_definition"); ++i) {
    if (has_kind(siblings[i], "namespace_use_declaration")) {
      imports.push_back(use_import(siblings[i], source));
    } else {
      append_members(declaration_symbols(siblings[i], source), siblings, i, source, name,
                     symbol.children);
    }
  }
  return symbol;
}

void walk_php_node(TSNode node, std::string_view source, StructureLists& lists,
                   const Enclosing& enclosing) {
  const NestingGuard guard;
  // Past the nesting limit the subtree adds nothing, while everything collected so far is kept.
  // This bounds the recursion on deeply nested input.
  if (guard.too_deep()) return;
  const Children children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const TSNode child = children[i];
    const std::string_view kind = node_kind(child);
    std::vector<CodeSymbol> made;
    if (kind == "program" || kind == "declaration_list") {
      // These nodes only group others, so their contents go into the same lists under the same
      // enclosing name.
      walk_php_node(child, source, lists, enclosing);
    } else if (kind == "namespace_definition") {
      lists.symbols.push_back(build_php_namespace_symbol(children, i, source, lists.imports));
    } else if (kind == "namespace_use_declaration") {
      lists.imports.push_back(use_import(child, source));
    } else if (kind == "method_declaration") {
      if (auto method = method_symbol(child, source, enclosing)) made.push_back(std::move(*method));
    } else if (kind == "property_declaration") {
      made = property_symbols(child, source);
    } else {
      made = declaration_symbols(child, source);
    }
    // The branches for groups, namespaces and imports have stored their results already and leave
    // made empty, so nothing is appended for them here.
    append_members(std::move(made), children, i, source, enclosing, lists.symbols);
  }
}

}  // namespace

StructureLists extract_php_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  // Without an enclosing name at the root, top-level declarations start out with no parent.
  walk_php_node(root, source, lists, std::nullopt);
  return lists;
}

}  // namespace kel::ast
