// Scala: packages as modules, classes, objects and traits as containers of their members
// (nested to any depth), functions with bodies, values, variables and type definitions;
// top-level import declarations.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

using ParentName = std::optional<std::string>;

// Declared ahead because the walk is mutually recursive: visit_children calls this for each child,
// and it calls back for bodies and for the members of templates.
void visit_scala_node(const Children& siblings, std::size_t index, std::string_view source,
                      StructureLists& lists, const ParentName& parent);

// Hands over the whole sibling list with an index, not a lone node, because append_member looks
// backwards among the siblings for documentation.
void visit_children(TSNode node, std::string_view source, StructureLists& lists,
                    const ParentName& parent) {
  const Children children(node);
  for (std::size_t i = 0; i < children.size(); ++i)
    visit_scala_node(children, i, source, lists, parent);
}

// Members are gathered in a fresh list with this template's name as their parent, then moved into
// its children. For "class A { def f = 1 }" the signature is "class A" and f becomes a child with
// parent A. The template's own parent is set later by append_member.
std::optional<CodeSymbol> build_scala_template_symbol(TSNode node, std::string_view source,
                                                      SymbolKind kind) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  // The name is copied here, not moved, because it is still needed below as the members' parent.
  CodeSymbol symbol = symbol_of(node, *name, text_before_field(node, "body", source), kind);
  if (const auto body = child_by_field(node, "body")) {
    StructureLists members;  // imports in a body are not reported
    visit_children(*body, source, members, name);
    symbol.children = std::move(members.symbols);
  }
  return symbol;
}

// Tries the pattern field, then the name field, then the first identifier child. Empty text, which
// is also what invalid UTF-8 yields, gives no symbol.
std::optional<CodeSymbol> value_symbol(TSNode node, std::string_view source) {
  auto name_node = child_by_field(node, "pattern");
  if (!name_node) name_node = child_by_field(node, "name");
  if (!name_node) name_node = find_child_by_kind(node, "identifier");
  if (!name_node) return std::nullopt;
  std::string name = node_text(*name_node, source);
  if (name.empty()) return std::nullopt;
  return symbol_of(node, std::move(name), first_line_of(node, source), SymbolKind::Constant);
}

std::optional<CodeSymbol> type_definition_symbol(TSNode node, std::string_view source) {
  auto name = field_or_child_text(node, "name", {"identifier", "type_identifier"}, source);
  if (!name) return std::nullopt;
  return symbol_of(node, std::move(*name),
                   std::string(core::trim_white_space(node_text(node, source))),
                   SymbolKind::TypeAlias);
}

// The parent only decides the function kind here; append_member stores it in the symbol. A kind
// that matches no branch gives nullopt, and the visitor then skips that node with its whole
// subtree.
std::optional<CodeSymbol> definition_symbol(TSNode node, std::string_view source,
                                            const ParentName& parent) {
  const std::string_view kind = node_kind(node);
  if (kind == "class_definition" || kind == "object_definition") {
    return build_scala_template_symbol(node, source, SymbolKind::Class);
  }
  if (kind == "trait_definition")
    return build_scala_template_symbol(node, source, SymbolKind::Trait);
  if (kind == "function_definition") {
    auto name = field_text(node, "name", source);
    if (!name) return std::nullopt;
    return symbol_of(node, std::move(*name), text_before_field(node, "body", source),
                     function_kind(parent));
  }
  if (kind == "val_definition" || kind == "var_definition") return value_symbol(node, source);
  if (kind == "type_definition") return type_definition_symbol(node, source);
  return std::nullopt;
}

void visit_scala_node(const Children& siblings, std::size_t index, std::string_view source,
                      StructureLists& lists, const ParentName& parent) {
  // Must stay alive during the recursion below, since its lifetime is what counts the depth. Past
  // the limit the node and all beneath it are left out.
  const NestingGuard guard;
  if (guard.too_deep()) return;
  const TSNode node = siblings[index];
  const std::string_view kind = node_kind(node);
  // A body met as a sibling adds no level of its own: its members join the same list under the
  // same parent.
  if (kind == "template_body") {
    visit_children(node, source, lists, parent);
  } else if (kind == "import_declaration") {
    lists.imports.push_back(
        import_of(node, std::string(directive_payload(node_text(node, source), "import"))));
  } else if (kind == "package_clause") {
    // Kept in a local because directive_payload returns a view into it. The module symbol bypasses
    // append_member, so it gets no documentation or parent, and the clause's children are not
    // visited.
    const std::string text = node_text(node, source);
    std::string name(directive_payload(text, "package"));
    if (!name.empty())
      lists.symbols.push_back(symbol_of(
          node, std::move(name), std::string(core::trim_white_space(text)), SymbolKind::Module));
  } else if (auto symbol = definition_symbol(node, source, parent)) {
    append_member(std::move(*symbol), siblings, index, source, parent, lists.symbols);
  }
}

}  // namespace

StructureLists extract_scala_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  visit_children(root, source, lists, std::nullopt);
  return lists;
}

}  // namespace kel::ast
